/*
 * Hands out the process's displays: the replacement while one is set, otherwise the X11 back-end,
 * which is asked for only then.
 */
#include "libs/port/displays/displays.h"

#include <atomic>

#include "libs/port/x11/x11_backend.h"

namespace port {

namespace {
std::atomic<Displays*> g_replacement{nullptr};
}

Displays& displays() {
  if (auto* replacement = g_replacement.load(std::memory_order_acquire)) return *replacement;
  return x11::displays();
}

void replace_displays(Displays* displays) { g_replacement.store(displays, std::memory_order_release); }

}  // namespace port
