// A filter on the machine's hardware input: while a tap is enabled, every matching
// input event reaches its callback on the main queue, which passes it on or drops it.
// Calls from another thread wait for the main queue.
//
// Event types and fields are those of the product's platform (numbering below). The
// X11 back-end (libs/port/x11) takes every hardware input device for itself: their
// events reach the callback in the HID-system state and never reach other programs,
// whatever the callback answers. Events injected through the XTEST devices are not
// taken and pass unseen: on X11 that is what the injection marker means. Tests replace
// the back-end (libs/port/fake_desktop).
#pragma once

#include <cstdint>

namespace port {

inline constexpr std::uint32_t kEventLeftMouseDown = 1;
inline constexpr std::uint32_t kEventLeftMouseUp = 2;
inline constexpr std::uint32_t kEventRightMouseDown = 3;
inline constexpr std::uint32_t kEventRightMouseUp = 4;
inline constexpr std::uint32_t kEventMouseMoved = 5;
inline constexpr std::uint32_t kEventLeftMouseDragged = 6;
inline constexpr std::uint32_t kEventRightMouseDragged = 7;
inline constexpr std::uint32_t kEventKeyDown = 10;
inline constexpr std::uint32_t kEventKeyUp = 11;
inline constexpr std::uint32_t kEventFlagsChanged = 12;
inline constexpr std::uint32_t kEventScrollWheel = 22;
inline constexpr std::uint32_t kEventTabletPointer = 23;
inline constexpr std::uint32_t kEventTabletProximity = 24;
inline constexpr std::uint32_t kEventOtherMouseDown = 25;
inline constexpr std::uint32_t kEventOtherMouseUp = 26;
inline constexpr std::uint32_t kEventOtherMouseDragged = 27;
inline constexpr std::uint32_t kEventTapDisabledByTimeout = 0xFFFFFFFE;
inline constexpr std::uint32_t kEventTapDisabledByUserInput = 0xFFFFFFFF;

// Source states of an event.
inline constexpr std::int64_t kEventSourceStatePrivate = -1;
inline constexpr std::int64_t kEventSourceStateCombinedSessionState = 0;
inline constexpr std::int64_t kEventSourceStateHIDSystemState = 1;

struct InputEvent {
  std::uint32_t type = 0;
  std::int64_t source_user_data = 0;  // what the poster wrote; 0 for hardware
  std::int64_t source_state = kEventSourceStateHIDSystemState;
};

// True passes the event on, false drops it.
using EventTapCallback = bool (*)(const InputEvent& event, void* user_data);

using EventTap = std::uint64_t;  // 0: none
inline constexpr EventTap kNoEventTap = 0;

class EventTaps {
 public:
  virtual ~EventTaps() = default;
  // A tap on the event types whose bits are set in `mask` (bit = type), enabled at
  // once; kNoEventTap when it cannot be made.
  virtual EventTap create(std::uint64_t mask, EventTapCallback callback, void* user_data) = 0;
  virtual void enable(EventTap tap, bool on) = 0;
  // Disables and forgets the tap.
  virtual void release(EventTap tap) = 0;
};

EventTaps& event_taps();

}  // namespace port
