// The X11 module's entry (libs/port/desktop_backend).
#include "libs/port/desktop_backend/desktop_backend.h"
#include "libs/port/x11/x11_backend.h"

extern "C" __attribute__((visibility("default"))) void vantorel_desktop_backend(port::DesktopBackend* into) {
  into->displays = &port::x11::displays();
  into->event_taps = &port::x11::event_taps();
  into->synthetic_input = &port::x11::synthetic_input();
}
