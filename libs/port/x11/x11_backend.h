// The X11 back-end of displays and event taps: the X server at $DISPLAY, reached with
// Xlib, RandR (gamma of every CRTC) and XInput 2.2 (device grabs). One connection,
// opened on first use on the main queue and used only there. Without a server (no
// $DISPLAY, it does not open, or it lacks RandR 1.2 or XInput 2.2) there are no
// displays and no tap can be made.
//
// A display is a CRTC that has a mode and an output; its id is the CRTC's XID and its
// name "{screen}-{first output name}". X errors become error codes. A server that goes
// away takes its displays and taps with it; the reconfiguration callbacks are told
// (kDisplaySystemLostFlag), and the next call opens $DISPLAY again.
//
// Hardware devices are every input device except the XTEST device pair of each master,
// told by what clients cannot change (see devices() in the source).
#pragma once

#include "libs/port/displays/displays.h"
#include "libs/port/event_tap/event_tap.h"
#include "libs/port/synthetic_input/synthetic_input.h"

namespace port::x11 {

Displays& displays();
EventTaps& event_taps();
SyntheticInput& synthetic_input();

}  // namespace port::x11
