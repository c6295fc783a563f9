/*
 * Chooses the event taps anew on each call, so setting or clearing a replacement affects later
 * calls, not references already held.
 */
#include "libs/port/event_tap/event_tap.h"

#include <atomic>

#include "libs/port/x11/x11_backend.h"

namespace port {

namespace {
std::atomic<EventTaps*> g_replacement{nullptr};
}

EventTaps& event_taps() {
  if (auto* replacement = g_replacement.load(std::memory_order_acquire)) return *replacement;
  return x11::event_taps();
}

void replace_event_taps(EventTaps* taps) { g_replacement.store(taps, std::memory_order_release); }

}  // namespace port
