// The platform half of privacy mode: blacks out every online display (all-zero gamma
// tables, each display's own tables saved by its name first) and blocks local
// hardware input with an event tap; turning it off removes the tap and writes the
// saved tables back. While on, display reconfigurations are watched: an added display
// is blacked out too (privacy mode shuts itself down when it cannot be), and after any
// change the tables are watched for five seconds and blacked out again when something
// restored them. Privacy mode ends by itself when the display system goes away. A
// display that is offline when privacy mode ends gets its saved tables back when it
// returns (the system would keep it dark).
//
// All the work runs on the main queue (libs/port/main_queue) under one state lock; a
// call from another thread waits for the queue, never while holding that lock.
// Details go to the system log (libs/port/system_log). A normal exit while on turns
// privacy mode off from an exit hook (waiting at most one second in all, also when
// the display system does not answer), because displays keep their tables after the
// process is gone.
#pragma once

#include <cstddef>
#include <cstdint>

// True when the requested state was reached.
extern "C" bool MacSetPrivacyMode(bool on);

namespace platform::macos {

// Written by key injection into the events it posts (libs/ovrin uses this one
// constant); the tap lets them through.
inline constexpr std::int64_t kInjectionMarker = 0x56544c4b45595321;

// The event types the tap filters (bit = type): buttons, moves, drags, keys, scroll.
inline constexpr std::uint64_t kPrivacyEventMask = 0xE400CFE;

struct BlackoutSnapshot {
  bool active = false;
  bool shutdown_requested = false;
  bool monitor_running = false;
  std::size_t saved = 0;  // displays with saved tables
};

// The state as it is now (takes the state lock; never waits for the queue).
BlackoutSnapshot blackout_snapshot();
// Whether privacy mode is on now (it may have shut itself down).
bool privacy_mode_active();

}  // namespace platform::macos
