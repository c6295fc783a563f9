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
  // `active` as the exit hook reads it: without the lock, which a monitor tick holds
  // while it waits for the display system. Written with `active`, under the lock.
  std::atomic<bool> active_seen{false};
  bool shutdown_requested = false;
  bool monitor_running = false;
  // Read by the tap callback without the lock.
  std::atomic<port::EventTap> event_tap{port::kNoEventTap};
  std::uint64_t monitor_start_ms = 0;
  // Display name -> red, then green, then blue samples (n each).
  std::map<std::string, std::vector<float>> saved_gamma;
  // The saved tables of displays that were offline when privacy mode ended: written
  // back when the display returns (the system keeps it dark meanwhile), taken over
  // as saved tables by the next ON. Watched while privacy mode is off and this is
  // not empty.
  std::map<std::string, std::vector<float>> returning;
  // The display system went away: its displays do not come back.
  bool display_system_lost = false;
};

void set_active(BlackoutState& s, bool on) {
  s.active = on;
  s.active_seen.store(on, std::memory_order_release);
}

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

// `offline` gets the names of the displays that were not online.
bool RestoreSavedGamma(BlackoutState& s, std::vector<std::string>* offline = nullptr) {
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
      if (offline != nullptr) offline->push_back(uuid);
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

// While privacy mode is off: a display that was offline when it ended gets its saved
// tables back when it returns.
void ReturningDisplayCallback(DisplayId display, std::uint32_t flags, void*) {
  if (flags & port::kDisplayBeginConfigurationFlag) return;
  auto& s = STATE();
  std::lock_guard lock(s.lock);
  if (s.active) return;
  if (flags & port::kDisplaySystemLostFlag) {
    s.returning.clear();
  } else if (flags & port::kDisplayAddFlag) {
    const std::string uuid = CopyDisplayUUIDString(display);
    const auto it = s.returning.find(uuid);
    if (it == s.returning.end()) return;
    const auto& table = it->second;
    const auto n = static_cast<std::uint32_t>(table.size() / 3);
    system_log("Display %u (UUID: %s) is back, restoring its saved gamma", display, uuid.c_str());
    const int error =
        n == 0 ? 0
               : port::displays().set_gamma(display, n, table.data(), table.data() + n,
                                            table.data() + 2 * n);
    if (error != 0) {
      // Its tables may have changed size meanwhile: the system's own, not dark.
      system_log("Failed to restore gamma for display (ID: %u, UUID: %s, error: %d)", display,
                 uuid.c_str(), error);
      port::displays().restore_color_sync();
    }
    s.returning.erase(it);
  }
  if (s.returning.empty())
    port::displays().remove_reconfiguration(ReturningDisplayCallback, nullptr);
}

// Lock held, privacy mode off or ending: the saved tables of the displays in
// `offline` wait for their displays' return; every other saved table is done with.
void keep_offline_tables(BlackoutState& s, const std::vector<std::string>& offline) {
  const bool watched = !s.returning.empty();
  if (!s.display_system_lost)
    for (const auto& uuid : offline)
      if (const auto it = s.saved_gamma.find(uuid); it != s.saved_gamma.end())
        s.returning[uuid] = std::move(it->second);
  s.display_system_lost = false;
  s.saved_gamma.clear();
  if (!watched && !s.returning.empty())
    port::displays().register_reconfiguration(ReturningDisplayCallback, nullptr);
}

// Lock held, at ON: the tables still waiting become saved tables again (the display,
// if back, shows them; if not, a return during privacy mode is darkened and OFF
// writes them back).
void take_back_offline_tables(BlackoutState& s) {
  if (s.returning.empty()) return;
  port::displays().remove_reconfiguration(ReturningDisplayCallback, nullptr);
  for (auto& [uuid, table] : s.returning) s.saved_gamma.try_emplace(uuid, std::move(table));
  s.returning.clear();
}

// The clean-up of a failed turn-on; `logged` adds the line of its fall-back.
void undo_turn_on(BlackoutState& s, bool logged) {
  port::displays().remove_reconfiguration(DisplayReconfigurationCallback, nullptr);
  RemoveEventTap(s);
  std::vector<std::string> offline;
  if (!RestoreSavedGamma(s, &offline)) {
    if (logged)
      system_log("Some displays failed to restore gamma during cleanup, using CGDisplayRestoreColorSyncSettings as fallback");
    port::displays().restore_color_sync();
  }
  keep_offline_tables(s, offline);
}

void ExecuteDeferredShutdown() {
  auto& s = STATE();
  std::lock_guard lock(s.lock);
  if (s.shutdown_requested && s.active) {
    system_log("Executing deferred privacy mode shutdown");
    port::displays().remove_reconfiguration(DisplayReconfigurationCallback, nullptr);
    RemoveEventTap(s);
    std::vector<std::string> offline;
    (void)RestoreSavedGamma(s, &offline);
    port::displays().restore_color_sync();
    keep_offline_tables(s, offline);
    set_active(s, false);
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
  if (flags & port::kDisplaySystemLostFlag) {
    // Nothing is dark or blocked any more, and a new server would not be either.
    system_log("Display system lost during privacy mode, exiting privacy mode");
    s.display_system_lost = true;
    RequestPrivacyModeShutdown(s, "Lost the display system");
    return;
  }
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
  std::vector<std::string> offline;
  const bool ok = RestoreSavedGamma(s, &offline);
  port::displays().restore_color_sync();
  keep_offline_tables(s, offline);
  set_active(s, false);
  s.shutdown_requested = false;
  s.monitor_start_ms = 0;
  s.monitor_running = false;
  return ok;
}

// Displays keep their tables after the process is gone: a normal exit turns privacy
// mode off first, waiting for the queue at most a second. It takes no lock: the queue
// may hold the state lock while it waits for a display system that does not answer.
void exit_hook() {
  if (!STATE().active_seen.load(std::memory_order_acquire)) return;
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
  take_back_offline_tables(s);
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
    set_active(s, true);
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
