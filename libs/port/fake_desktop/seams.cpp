/*
 * Holds the replaceable slots behind the port layer's accessors and decides at each call between
 * the replacement and the real back-end. Back-end pointers are plain atomics and are not owned, so
 * a replacement must outlive its use. The log sink and the identity file are larger values, each
 * kept with its own mutex.
 */
#include "libs/port/fake_desktop/seams.h"

#include <atomic>
#include <mutex>

#include "libs/port/desktop_backend/desktop_backend.h"
#include "libs/port/machine/machine.h"

namespace port {

namespace {

std::atomic<Displays*> g_displays{nullptr};
std::atomic<EventTaps*> g_event_taps{nullptr};
std::atomic<SyntheticInput*> g_synthetic_input{nullptr};
std::atomic<MainQueue*> g_main_queue{nullptr};

// The real back-end is loaded only when nothing replaces it.
template <typename T, typename Real>
T& replaced_or(std::atomic<T*>& replacement, Real real) {
  // Acquire pairs with the release store in the replace functions, so a thread that sees the
  // pointer also sees what was written to the object before it was installed.
  if (T* r = replacement.load(std::memory_order_acquire)) return *r;
  return real();
}

struct Sink {
  std::mutex lock;
  SystemLogSink sink;
};

Sink& SINK() {
  // Allocated and never freed, so logging still works while static objects are destroyed at exit.
  static auto& sink = *new Sink();
  return sink;
}

struct UuidSource {
  std::mutex lock;
  std::optional<std::filesystem::path> file;
};

UuidSource& uuid_source() {
  static auto& s = *new UuidSource();
  return s;
}

}  // namespace

Displays& displays() {
  return replaced_or(g_displays, []() -> Displays& { return *desktop_backend().displays; });
}
EventTaps& event_taps() {
  return replaced_or(g_event_taps, []() -> EventTaps& { return *desktop_backend().event_taps; });
}
SyntheticInput& synthetic_input() {
  return replaced_or(g_synthetic_input, []() -> SyntheticInput& { return *desktop_backend().synthetic_input; });
}
MainQueue& main_queue() { return replaced_or(g_main_queue, detail::thread_main_queue); }

void replace_displays(Displays* displays) { g_displays.store(displays, std::memory_order_release); }
void replace_event_taps(EventTaps* taps) { g_event_taps.store(taps, std::memory_order_release); }
void replace_synthetic_input(SyntheticInput* input) {
  g_synthetic_input.store(input, std::memory_order_release);
}
void replace_main_queue(MainQueue* queue) { g_main_queue.store(queue, std::memory_order_release); }

void system_log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string line = detail::format_system_log(format, args);
  va_end(args);
  auto& s = SINK();
  // The lock is held while the sink runs: once set_system_log_sink() returns, the old sink is no
  // longer in use. For the same reason a sink must not call system_log() or replace itself, as the
  // mutex is not recursive.
  std::lock_guard lock(s.lock);
  if (s.sink)
    s.sink(line);
  else
    detail::write_syslog(line);
}

void set_system_log_sink(SystemLogSink sink) {
  auto& s = SINK();
  std::lock_guard lock(s.lock);
  s.sink = std::move(sink);
}

Result<std::string> platform_uuid() {
  std::optional<std::filesystem::path> file;
  {
    auto& s = uuid_source();
    std::lock_guard lock(s.lock);
    // Only the path is copied under the lock; the file is read after it is released.
    file = s.file;
  }
  if (file) return detail::read_uuid_file(*file);
  return detail::system_platform_uuid();
}

void set_platform_uuid_source_for_tests(std::optional<std::filesystem::path> file) {
  auto& s = uuid_source();
  std::lock_guard lock(s.lock);
  s.file = std::move(file);
}

}  // namespace port
