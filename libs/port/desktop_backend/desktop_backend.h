// The desktop back-end behind displays(), event_taps() and synthetic_input(): the X11
// module (libs/port/x11, loaded on first use, see libs/port/module). Without the
// module there is nothing, as without an X server: no displays (gamma calls fail with
// -1), no tap can be made, no event source; the system log says once why.
#pragma once

#include "libs/port/displays/displays.h"
#include "libs/port/event_tap/event_tap.h"
#include "libs/port/synthetic_input/synthetic_input.h"

namespace port {

struct DesktopBackend {
  Displays* displays = nullptr;
  EventTaps* event_taps = nullptr;
  SyntheticInput* synthetic_input = nullptr;
};

// The module's entry: fills in its three parts.
inline constexpr const char kDesktopModule[] = "x11";
inline constexpr const char kDesktopModuleEntry[] = "vantorel_desktop_backend";
using DesktopBackendEntry = void (*)(DesktopBackend* into);

// Loaded once, on the first call; never null members.
const DesktopBackend& desktop_backend();

}  // namespace port
