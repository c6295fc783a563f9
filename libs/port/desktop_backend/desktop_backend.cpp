/*
 * Supplies the display, event tap and synthetic input interfaces from a loadable module. On the
 * first desktop_backend() call, load lets the module's entry fill three pointers and puts one
 * shared Absent object behind those left null. Later calls return the same result, so callers can
 * dereference the members without checks.
 */
#include "libs/port/desktop_backend/desktop_backend.h"

#include "libs/port/main_queue/main_queue.h"
#include "libs/port/module/module.h"
#include "libs/port/system_log/system_log.h"

namespace port {

namespace {

constexpr int kNoBackendError = -1;

// One object implements all three interfaces: queries answer empty, gamma calls return an error,
// and changes do nothing.
class Absent final : public Displays, public EventTaps, public SyntheticInput {
 public:
  std::vector<DisplayId> online() override { return {}; }
  std::string uuid(DisplayId) override { return {}; }
  std::uint32_t gamma_capacity(DisplayId) override { return 0; }
  int get_gamma(DisplayId, std::uint32_t, float*, float*, float*, std::uint32_t* count) override {
    // Zeroed so that a caller reading the count despite the error sees no entries; a null count is
    // accepted.
    if (count) *count = 0;
    return kNoBackendError;
  }
  int set_gamma(DisplayId, std::uint32_t, const float*, const float*, const float*) override {
    return kNoBackendError;
  }
  void restore_color_sync() override {}
  void register_reconfiguration(DisplayReconfigurationCallback, void*) override {}
  void remove_reconfiguration(DisplayReconfigurationCallback, void*) override {}

  EventTap create(std::uint64_t, EventTapCallback, void*) override { return kNoEventTap; }
  void enable(EventTap, bool) override {}
  void release(EventTap) override {}

  bool event_source() override { return false; }
  std::optional<SyntheticEvent> create_key_event(std::uint16_t, bool) override { return std::nullopt; }
  std::optional<std::pair<double, double>> pointer_position() override { return std::nullopt; }
  PostResult post(const SyntheticEvent&, TapLocation) override { return {}; }
  void confirm() override {}
  std::optional<std::string> layout_id() override { return std::nullopt; }
  std::optional<char32_t> layout_output(std::uint16_t) override { return std::nullopt; }
};

// What the X11 module calls back in the program: linked wherever it may be loaded.
[[gnu::used]] const void* const kModuleNeeds[] = {reinterpret_cast<const void*>(&platform_keycode),
                                                   reinterpret_cast<const void*>(&main_queue)};

DesktopBackend load() {
  DesktopBackend backend;
  auto entry = load_module_entry(kDesktopModule, kDesktopModuleEntry);
  if (entry) {
    // The cast is unchecked, so the module's symbol must have exactly the DesktopBackendEntry
    // signature.
    reinterpret_cast<DesktopBackendEntry>(*entry)(&backend);
  } else {
    system_log("no displays and no input: %s", entry.error().message().c_str());
  }
  // Leaked on purpose, as the back-end itself: it outlives static destructors.
  static auto& absent = *new Absent();
  // Each part is tested separately: a module that sets only displays keeps it, and the other two
  // fall back to absent.
  if (!backend.displays) backend.displays = &absent;
  if (!backend.event_taps) backend.event_taps = &absent;
  if (!backend.synthetic_input) backend.synthetic_input = &absent;
  return backend;
}

}  // namespace

const DesktopBackend& desktop_backend() {
  // Threads that arrive during the first call wait until load has finished. Nothing that load runs
  // may call desktop_backend(), because re-entering this initialisation is undefined behaviour.
  static const DesktopBackend backend = load();
  return backend;
}

}  // namespace port
