#include "platform/macos/privacy_mode/privacy_mode.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "libs/port/displays/displays.h"
#include "libs/port/event_tap/event_tap.h"
#include "libs/port/main_queue/main_queue.h"
#include "libs/port/system_log/system_log.h"

namespace platform::macos {

namespace {

using port::DisplayId;
using port::system_log;

struct BlackoutState {
  std::mutex lock;
  bool active = false;
  bool shutdown_requested = false;
  bool monitor_running = false;
  // Read by the tap callback without the lock.
  std::atomic<port::EventTap> event_tap{port::kNoEventTap};
  std::uint64_t monitor_start_ms = 0;
  // Display name -> red, then green, then blue samples (n each).
  std::map<std::string, std::vector<float>> saved_gamma;
};

BlackoutState& STATE() {
  // Leaked: the exit hook and queued work may run after static destructors.
  static auto& state = *new BlackoutState();
  return state;
}

constexpr std::uint64_t kMonitorTickMs = 200;
constexpr std::uint64_t kMonitorWindowMs = 5000;
constexpr std::uint64_t kExitHookWaitMs = 1000;

std::string CopyDisplayUUIDString(DisplayId display) { return port::displays().uuid(display); }

bool EventTapCallback(const port::InputEvent& event, void*) {
  auto& s = STATE();
  if (event.type == port::kEventTapDisabledByUserInput ||
      event.type == port::kEventTapDisabledByTimeout) {
    system_log(event.type == port::kEventTapDisabledByUserInput
                   ? "EventTap was disabled by user input, re-enabling"
                   : "EventTap was disabled by timeout, re-enabling");
    if (const auto tap = s.event_tap.load(std::memory_order_acquire); tap != port::kNoEventTap)
      port::event_taps().enable(tap, true);
    return true;
  }
  if (event.source_user_data == kInjectionMarker) return true;
  if (event.source_state == port::kEventSourceStateHIDSystemState) return false;
  return true;
}

// Lock held, main queue.
bool CreateEventTapOnMain(BlackoutState& s) {
  if (s.event_tap.load() != port::kNoEventTap) return true;
  const auto tap = port::event_taps().create(kPrivacyEventMask, EventTapCallback, nullptr);
  if (tap == port::kNoEventTap) return false;
  s.event_tap.store(tap, std::memory_order_release);
  return true;
}

void RemoveEventTapOnMain(BlackoutState& s) {
  const auto tap = s.event_tap.exchange(port::kNoEventTap);
  if (tap == port::kNoEventTap) return;
  port::event_taps().enable(tap, false);
  port::event_taps().release(tap);
}

void RemoveEventTap(BlackoutState& s) {
  auto& queue = port::main_queue();
  if (queue.is_main())
    RemoveEventTapOnMain(s);
  else
    queue.sync([&] { RemoveEventTapOnMain(s); });
}

int write_zeros(DisplayId display, std::uint32_t capacity) {
  const std::vector<float> zeros(capacity, 0.0f);
  return port::displays().set_gamma(display, capacity, zeros.data(), zeros.data(), zeros.data());
}

// Reads the display's tables into one vector (red, green, blue); false on an error.
bool read_gamma(DisplayId display, std::uint32_t capacity, std::vector<float>& out,
                std::uint32_t& count) {
  std::vector<float> red(capacity), green(capacity), blue(capacity);
  count = 0;
  if (port::displays().get_gamma(display, capacity, red.data(), green.data(), blue.data(),
                                 &count) != 0)
    return false;
  out.clear();
  out.insert(out.end(), red.begin(), red.begin() + count);
  out.insert(out.end(), green.begin(), green.begin() + count);
  out.insert(out.end(), blue.begin(), blue.begin() + count);
  return true;
}

bool ApplyBlackoutToDisplay(DisplayId display) {
  const auto capacity = port::displays().gamma_capacity(display);
  if (capacity == 0) {
    system_log("ApplyBlackoutToDisplay: Display %u has zero gamma table capacity, blackout not supported",
               display);
    return false;
  }
  const int error = write_zeros(display, capacity);
  if (error != 0)
    system_log("ApplyBlackoutToDisplay: Failed to set gamma for display %u (error %d)", display, error);
  return error == 0;
}

bool RestoreSavedGamma(BlackoutState& s) {
  bool result = true;
  for (const auto& [uuid, table] : s.saved_gamma) {
    DisplayId found = 0;
    bool online = false;
    for (DisplayId display : port::displays().online()) {
      if (CopyDisplayUUIDString(display) == uuid) {
        found = display;
        online = true;
        break;
      }
    }
    if (!online) {
      system_log("Display with UUID %s no longer online, skipping gamma restore", uuid.c_str());
      continue;
    }
    const auto n = static_cast<std::uint32_t>(table.size() / 3);
    if (n == 0) continue;
    const int error =
        port::displays().set_gamma(found, n, table.data(), table.data() + n, table.data() + 2 * n);
    if (error != 0) {
      system_log("Failed to restore gamma for display (ID: %u, UUID: %s, error: %d)", found,
                 uuid.c_str(), error);
      result = false;
    }
  }
  return result;
}

void DisplayReconfigurationCallback(DisplayId display, std::uint32_t flags, void*);

// The clean-up of a failed turn-on; `logged` adds the line of its fall-back.
void undo_turn_on(BlackoutState& s, bool logged) {
  port::displays().remove_reconfiguration(DisplayReconfigurationCallback, nullptr);
  RemoveEventTap(s);
  if (!RestoreSavedGamma(s)) {
    if (logged)
      system_log("Some displays failed to restore gamma during cleanup, using CGDisplayRestoreColorSyncSettings as fallback");
    port::displays().restore_color_sync();
  }
  s.saved_gamma.clear();
}

void ExecuteDeferredShutdown() {
  auto& s = STATE();
  std::lock_guard lock(s.lock);
  if (s.shutdown_requested && s.active) {
    system_log("Executing deferred privacy mode shutdown");
    port::displays().remove_reconfiguration(DisplayReconfigurationCallback, nullptr);
    RemoveEventTap(s);
    (void)RestoreSavedGamma(s);
    port::displays().restore_color_sync();
    s.saved_gamma.clear();
    s.active = false;
    s.monitor_start_ms = 0;
    s.monitor_running = false;
  }
  s.shutdown_requested = false;
}

// Lock held: queued, so it runs after the caller has let go of the lock.
void RequestPrivacyModeShutdown(BlackoutState& s, const char* reason) {
  if (s.shutdown_requested) return;
  s.shutdown_requested = true;
  system_log("Privacy mode shutdown requested: %s", reason);
  port::main_queue().async(ExecuteDeferredShutdown);
}

void BlackoutMonitorTick() {
  auto& s = STATE();
  std::lock_guard lock(s.lock);
  if (!s.active) {
    s.monitor_running = false;
    return;
  }
  auto& displays = port::displays();
  const std::uint64_t now = port::main_queue().now_ms();
  for (DisplayId display : displays.online()) {
    const auto capacity = displays.gamma_capacity(display);
    if (capacity == 0) continue;
    std::vector<float> table;
    std::uint32_t count = 0;
    if (!read_gamma(display, capacity, table, count) || count == 0) continue;
    bool restored = false;
    for (float v : table) restored = restored || v > 0.01f;
    if (restored) {
      system_log("Gamma was restored by system, reapplying blackout");
      for (DisplayId d : displays.online()) (void)ApplyBlackoutToDisplay(d);
      break;
    }
  }
  if (s.monitor_start_ms + kMonitorWindowMs > now) {
    port::main_queue().after(kMonitorTickMs, BlackoutMonitorTick);
  } else {
    system_log("Blackout monitoring period ended");
    s.monitor_running = false;
  }
}

// Lock held. Each call moves the window's start; one tick chain at a time.
void StartBlackoutMonitor(BlackoutState& s, const char* reason) {
  s.monitor_start_ms = port::main_queue().now_ms();
  system_log("Starting blackout monitor: %s", reason);
  if (!s.monitor_running) {
    s.monitor_running = true;
    port::main_queue().after(kMonitorTickMs, BlackoutMonitorTick);
  }
}

void DisplayReconfigurationCallback(DisplayId display, std::uint32_t flags, void*) {
  if (flags & port::kDisplayBeginConfigurationFlag) return;
  auto& s = STATE();
  std::lock_guard lock(s.lock);
  if (!s.active) return;
  if (flags & port::kDisplayAddFlag) {
    system_log("Display %u added during privacy mode, applying blackout", display);
    const std::string uuid = CopyDisplayUUIDString(display);
    if (uuid.empty()) {
      system_log("Failed to get UUID for newly added display %u, exiting privacy mode", display);
      RequestPrivacyModeShutdown(s, "Failed to get UUID for newly added display");
      return;
    }
    if (!s.saved_gamma.contains(uuid)) {
      const auto capacity = port::displays().gamma_capacity(display);
      if (capacity == 0) {
        system_log("DisplayReconfigurationCallback: Display %u (UUID: %s) has zero gamma table capacity, exiting privacy mode",
                   display, uuid.c_str());
        RequestPrivacyModeShutdown(s, "Newly added display has zero gamma table capacity");
        return;
      }
      std::vector<float> table;
      std::uint32_t count = 0;
      if (!read_gamma(display, capacity, table, count)) {
        system_log("DisplayReconfigurationCallback: Failed to get gamma table for display %u (UUID: %s), exiting privacy mode",
                   display, uuid.c_str());
        RequestPrivacyModeShutdown(s, "Failed to get gamma table for newly added display");
        return;
      }
      s.saved_gamma[uuid] = std::move(table);
    }
    if (ApplyBlackoutToDisplay(display)) {
      StartBlackoutMonitor(s, "after new display added");
    } else {
      system_log("DisplayReconfigurationCallback: Failed to blackout display %u (UUID: %s), exiting privacy mode",
                 display, uuid.c_str());
      RequestPrivacyModeShutdown(s, "Failed to blackout newly added display");
    }
  } else if (flags & port::kDisplayRemoveFlag) {
    system_log("Display %u removed during privacy mode", display);
    StartBlackoutMonitor(s, "after display removal");
  } else if (flags & port::kDisplaySetModeFlag) {
    system_log("Display %u mode changed during privacy mode, reapplying blackout", display);
    StartBlackoutMonitor(s, "after display mode change");
  }
}

bool TurnOff(BlackoutState& s) {
  std::lock_guard lock(s.lock);
  if (!s.active) return true;
  port::displays().remove_reconfiguration(DisplayReconfigurationCallback, nullptr);
  RemoveEventTap(s);
  const bool ok = RestoreSavedGamma(s);
  port::displays().restore_color_sync();
  s.saved_gamma.clear();
  s.active = false;
  s.shutdown_requested = false;
  s.monitor_start_ms = 0;
  s.monitor_running = false;
  return ok;
}

// Displays keep their tables after the process is gone: a normal exit turns privacy
// mode off first, waiting for the queue at most a second.
void exit_hook() {
  if (!privacy_mode_active()) return;
  auto& queue = port::main_queue();
  if (queue.is_main())
    (void)MacSetPrivacyMode(false);
  else
    (void)queue.sync_for(kExitHookWaitMs, [] { (void)MacSetPrivacyMode(false); });
}

bool TurnOn(BlackoutState& s) {
  std::lock_guard lock(s.lock);
  if (s.active) return true;
  if (!CreateEventTapOnMain(s)) {
    system_log("MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled.");
    return false;
  }
  auto& displays = port::displays();
  displays.register_reconfiguration(DisplayReconfigurationCallback, nullptr);
  std::uint32_t succeeded = 0, attempted = 0;
  for (DisplayId display : displays.online()) {
    const std::string uuid = CopyDisplayUUIDString(display);
    if (uuid.empty()) {
      system_log("MacSetPrivacyMode: Failed to get UUID for display %u, privacy mode requires all displays",
                 display);
      undo_turn_on(s, false);
      return false;
    }
    // A display that cannot be saved or blacked out would stay visible: that fails
    // the turn-on, as it does for a display added later.
    if (!s.saved_gamma.contains(uuid)) {
      const auto capacity = displays.gamma_capacity(display);
      if (capacity == 0) {
        system_log("MacSetPrivacyMode: Display %u (UUID: %s) has zero gamma table capacity, not supported",
                   display, uuid.c_str());
        undo_turn_on(s, true);
        return false;
      }
      std::vector<float> table;
      std::uint32_t count = 0;
      if (!read_gamma(display, capacity, table, count)) {
        system_log("MacSetPrivacyMode: Failed to get gamma table for display %u (UUID: %s)", display,
                   uuid.c_str());
        undo_turn_on(s, true);
        return false;
      }
      s.saved_gamma[uuid] = std::move(table);
    }
    const auto capacity = displays.gamma_capacity(display);
    if (capacity == 0) {
      system_log("MacSetPrivacyMode: Display %u (UUID: %s) has zero gamma table capacity for blackout",
                 display, uuid.c_str());
      undo_turn_on(s, true);
      return false;
    }
    ++attempted;
    if (const int error = write_zeros(display, capacity); error != 0)
      system_log("MacSetPrivacyMode: Failed to blackout display (ID: %u, UUID: %s, error: %d)", display,
                 uuid.c_str(), error);
    else
      ++succeeded;
  }
  if (attempted == 0 || succeeded == attempted) {
    s.active = true;
    static const bool hooked = std::atexit(exit_hook) == 0;
    (void)hooked;
    return true;
  }
  system_log("MacSetPrivacyMode: Failed to blackout all displays (%u/%u succeeded)", succeeded,
             attempted);
  undo_turn_on(s, true);
  return false;
}

}  // namespace

BlackoutSnapshot blackout_snapshot() {
  auto& s = STATE();
  std::lock_guard lock(s.lock);
  return {s.active, s.shutdown_requested, s.monitor_running, s.saved_gamma.size()};
}

bool privacy_mode_active() {
  auto& s = STATE();
  std::lock_guard lock(s.lock);
  return s.active;
}

}  // namespace platform::macos

extern "C" bool MacSetPrivacyMode(bool on) {
  using namespace platform::macos;
  auto& s = STATE();
  auto& queue = port::main_queue();
  if (!queue.is_main()) {
    {
      // Released before the hop: the queue's own work takes this lock.
      std::lock_guard lock(s.lock);
      if (on == s.active) return true;
    }
    bool result = false;
    queue.sync([&] { result = MacSetPrivacyMode(on); });
    return result;
  }
  return on ? TurnOn(s) : TurnOff(s);
}
