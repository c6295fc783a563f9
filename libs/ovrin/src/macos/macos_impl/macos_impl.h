// The key injector: maps an InputKey to a virtual key code (named keys through a fixed
// table, characters through the active keyboard layout) and posts key-up events that
// carry the injection marker, through port::synthetic_input() at the HID location.
//
// KEY_INJECTOR is the process-wide injector behind its mutex, created on first use.
// Each layout ID met gets one character map, built once and never rebuilt.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "libs/port/synthetic_input/synthetic_input.h"
#include "platform/macos/privacy_mode/privacy_mode.h"
#include "src/ipc/data/input.h"

namespace ovrin::macos::macos_impl {

using libvantorel::ipc::InputKey;

inline constexpr std::uint16_t kNoKeyCode = 0xFFFF;
// Written into the user data of every event the injector posts: privacy mode's input
// blocking lets events that carry it through, so both use its one constant.
inline constexpr std::int64_t kInjectionMarker = platform::macos::kInjectionMarker;

// The virtual key code of each named InputKey, by enumeration index (0xFFFF: none).
std::uint16_t named_key_code(std::size_t index) noexcept;
// The US ANSI key typing `c` without modifiers, for "'" to "z"; 0xFFFF otherwise.
std::uint16_t us_key_position(char32_t c) noexcept;

struct KeyInjector {
  bool event_source = false;
  std::optional<std::uint64_t> last_click;
  std::map<std::string, std::map<char32_t, std::uint16_t>> layout_maps;
  std::uint64_t click_count = 1;
  std::uint64_t modifier_flags = 0;
  std::uint32_t double_click_interval_ms = 500;
  bool keep_flags = false;
};

KeyInjector new_key_injector();
std::uint16_t key_to_mac_keycode(KeyInjector& injector, const InputKey& key);
std::uint16_t char_to_mac_keycode(KeyInjector& injector, char32_t c);
// The map of the active layout, which is named `id`.
std::map<char32_t, std::uint16_t> build_keyboard_map(port::SyntheticInput& layout,
                                                     const std::string& id);

// What a key_up sent: nothing (not posted), or the code and the platform keycode it
// went out with (none: the system got nothing).
struct KeyUpResult {
  std::uint16_t code = kNoKeyCode;
  std::optional<unsigned> keycode;
};
// Posts one key-up on the main queue (from another thread: waits for it there);
// failures are logged (rate-limited) and give nothing.
std::optional<KeyUpResult> key_up(KeyInjector& injector, const InputKey& key);
port::PostResult post_key_event(std::uint64_t flags, bool keep, port::SyntheticEvent& event,
                                std::uint16_t code);

struct GuardedInjector {
  std::mutex lock;
  std::optional<KeyInjector> injector;  // created on first use, under the lock
  KeyInjector& get() {
    if (!injector) injector = new_key_injector();
    return *injector;
  }
};
GuardedInjector& KEY_INJECTOR();

}  // namespace ovrin::macos::macos_impl
