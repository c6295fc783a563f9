// Synthetic input as key injection and event simulation need it: an event source,
// key, mouse and scroll events created from it and posted at a tap location, and the
// active keyboard layout (its ID and what each key types without modifiers).
//
// Key codes are the product platform's virtual key codes (0 to 127). The X11 back-end
// (libs/port/x11) posts through XTEST on the main queue's X connection: a code reaches
// the server as the keycode of the same physical key (`platform_keycode`); a code
// without one posts nothing. Flags and the user data stay in the event object: X
// events carry neither. Without an X server (or without XTEST) there is no event
// source. Calls from another thread wait for the main queue. Tests replace the
// back-end (libs/port/fake_desktop).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace port {

enum class TapLocation : std::uint8_t { HID = 0, Session = 1, AnnotatedSession = 2 };
const char* tap_location_name(TapLocation location) noexcept;

// Event flags the simulator reads and writes.
inline constexpr std::uint64_t kEventFlagNumericPad = 0x200000;

struct SyntheticEvent {
  enum class Kind : std::uint8_t { Key, Mouse, Scroll };
  Kind kind = Kind::Key;
  // Key events.
  std::uint16_t code = 0;
  bool down = false;
  // Mouse events: the event type (kEventLeftMouseDown ... kEventMouseMoved) and the
  // position in screen coordinates.
  std::uint32_t type = 0;
  double x = 0, y = 0;
  // Scroll events in pixels: wheel 1 vertical, wheel 2 horizontal.
  std::int32_t wheel1 = 0, wheel2 = 0;
  std::uint64_t flags = 0;
  std::int64_t user_data = 0;
};

// What a post sent to the system: for a key, the platform keycode (none: nothing
// went out).
struct PostResult {
  bool sent = false;
  std::optional<unsigned> keycode;
};

class SyntheticInput {
 public:
  virtual ~SyntheticInput() = default;
  // Whether an event source can be created now.
  virtual bool event_source() = 0;
  // A key event with the flags a new event of that code gets; none when it cannot be
  // created.
  virtual std::optional<SyntheticEvent> create_key_event(std::uint16_t code, bool down) = 0;
  // The pointer position now (HID-system state); none without a source.
  virtual std::optional<std::pair<double, double>> pointer_position() = 0;
  virtual PostResult post(const SyntheticEvent& event, TapLocation location) = 0;
  // Returns once everything posted before has been handled by the system.
  virtual void confirm() = 0;
  // The active keyboard layout's ID; none when it cannot be read.
  virtual std::optional<std::string> layout_id() = 0;
  // The character `code` types in the active layout without modifiers; none for a
  // dead key, a key without output or a code the layout lacks.
  virtual std::optional<char32_t> layout_output(std::uint16_t code) = 0;
};

SyntheticInput& synthetic_input();

// The X keycode of the physical key a virtual key code names; none for fn (63), codes
// of no key and codes from 128 up.
std::optional<unsigned> platform_keycode(std::uint16_t code) noexcept;

}  // namespace port
