// The event simulator: key presses and releases, mouse buttons, moves and the wheel,
// created from SIM_EVENT_SOURCE and posted at SIM_TAP_LOCATION through
// port::synthetic_input(). Until both are set (sim_init) nothing can be simulated.
// Key events carry no injection marker.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "libs/port/synthetic_input/synthetic_input.h"

namespace qelv::macos::simulate {

// The simulator's named keys (those without a virtual key code last).
enum class Key : std::uint8_t {
  Alt, RightAlt, Backspace, CapsLock, Control, RightControl, Delete, Escape,
  DownArrow, LeftArrow, RightArrow, UpArrow, End, Home, PageDown, PageUp,
  Meta, RightMeta, Shift, RightShift, Return, Space, Tab,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
  F13, F14, F15, F16, F17, F18, F19, F20,
  Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9, Num0, Minus, Equal, Grave,
  A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
  LeftBracket, RightBracket, Semicolon, Quote, Backslash, Comma, Period, Slash,
  IsoSection, JisUnderscore, JisYen, JisKeypadComma, JisKana, JisEisu,
  Help, KpClear, KpEnter, KpMinus, KpPlus, KpMultiply, KpDivide, KpDecimal, KpEquals,
  Kp0, Kp1, Kp2, Kp3, Kp4, Kp5, Kp6, Kp7, Kp8, Kp9,
  VolumeUp, VolumeDown, Mute, Function, ContextMenu,
  // No virtual key code.
  F21, F22, F23, F24, Insert, Pause, PrintScreen, ScrollLock, NumLock, Cancel, Execute,
  Select, Sleep, Kana, Kanji, Hangul, Hanja, Henkan, Muhenkan, Katakana, MediaPlay,
  MediaNext, MediaPrev, BrightnessUp, BrightnessDown,
};
inline constexpr std::size_t kKeyCount = 145;

struct Numeric {
  std::uint32_t code;
};
// A platform key code of a given kind.
struct RawKey {
  std::uint16_t kind;
  std::uint16_t code;
};
inline constexpr std::uint16_t kRawMacVirtualKeycode = 4;
using SimKey = std::variant<Key, Numeric, RawKey>;

enum class Button : std::uint8_t { Left, Right, Middle, Back, Forward };

struct KeyPress { SimKey key; };
struct KeyRelease { SimKey key; };
struct ButtonPress { Button button; };
struct ButtonRelease { Button button; };
struct MouseMove { double x, y; };
struct Wheel { std::int64_t delta_x, delta_y; };
using SimEvent = std::variant<KeyPress, KeyRelease, ButtonPress, ButtonRelease, MouseMove, Wheel>;

struct SimulateError {
  std::string message() const { return "Could not simulate event"; }
};

// Process-wide settings, both unset at start.
struct SimSettings {
  bool event_source = false;
  std::optional<port::TapLocation> tap_location;
};
// Reads and writes under the settings' own lock.
std::optional<port::TapLocation> SIM_TAP_LOCATION();
bool SIM_EVENT_SOURCE();
// Sets both (the event source when the system gives one).
void sim_init(port::TapLocation location);

std::optional<std::uint16_t> sim_key_to_mac_keycode(const SimKey& key) noexcept;
void clear_numeric_pad_flag(port::SyntheticEvent& event, std::uint16_t code);
void fix_function_key_flags(port::SyntheticEvent& event, std::uint16_t code);
std::optional<port::SyntheticEvent> create_sim_cg_event(const SimEvent& event, bool source);
// The posted result on success.
std::variant<port::PostResult, SimulateError> simulate_event(const SimEvent& event);

// The aggregated failure sites' report: each failure counts; a site reports when it
// never did or its last report is 5 s old. Exposed for tests through a clock seam.
using SteadyNow = std::chrono::steady_clock::time_point (*)();
void set_sim_clock(SteadyNow now);

}  // namespace qelv::macos::simulate
