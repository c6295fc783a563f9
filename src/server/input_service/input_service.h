// The input service's table of keys held down by key injection (KEYS_HELD_DOWN, each
// with the monotonic time of its press), the sweep that releases keys held 6 minutes
// or longer, and its exit variant that releases every one. Releases run on the main
// queue, one after another: control codes through the key injector, raw keys through
// the event simulator (under SIM_INPUT_LOCK). Nothing in this tree records presses
// yet, so outside tests and `vantorel-dev keys` the table stays empty.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <variant>

#include "src/ipc/data/input.h"

namespace libvantorel::server::input_service {

inline constexpr std::uint64_t HELD_KEY_TIMEOUT_MS = 360000;
inline constexpr std::uint64_t LAYOUT_CODE_BASE = 9999;
// How long the exit variant waits for the releases it queued.
inline constexpr std::uint64_t AT_EXIT_RELEASE_WAIT_MS = 1000;

struct RawKey {
  std::uint16_t kind;  // 4: a virtual key code
  std::uint16_t code;
  bool operator==(const RawKey&) const = default;
};
struct ControlCode {
  std::uint64_t code;
  bool operator==(const ControlCode&) const = default;
};
using HeldKey = std::variant<RawKey, ControlCode>;

// The key a control code releases: codes 1 to 9998 by the table (none without an
// entry), from 9999 up Layout of code - 9999 (U+0000 when that is no Unicode scalar).
std::optional<ipc::InputKey> control_key(std::uint64_t code);
// "F5", "Layout('a')" (the character escaped: \', \\, \t, \n, \r, other
// non-printables \u{hex}).
std::string key_debug_text(const ipc::InputKey& key);

void record_key_state(const HeldKey& key, bool down);
std::size_t held_key_count();
// Releases the due keys (all of them at exit); gives how many were queued.
std::size_t fix_key_down_timeout(bool at_exit);
// Once per process: releases every key still held, waits for those releases
// (wait_for_released_keys), then logs "fix_key_down_timeout_at_exit"; later calls do
// nothing.
void fix_key_down_timeout_at_exit();
// Waits (at most AT_EXIT_RELEASE_WAIT_MS; not on the main queue itself) until the
// releases queued before have run and what they posted has reached the system.
void wait_for_released_keys();
void release_held_key_on_main(HeldKey key);

// The monotonic clock of press times; tests set their own (nullptr: the real one).
using MonotonicNow = timespec (*)();
void set_monotonic_clock(MonotonicNow now);

}  // namespace libvantorel::server::input_service
