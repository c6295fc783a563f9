/*
 * Binds the port layer's free functions to their back-ends: the desktop accessors dereference
 * members of one shared desktop_backend(), the others forward to detail functions.
 */
#include "libs/port/backends/backends.h"

#include "libs/port/desktop_backend/desktop_backend.h"
#include "libs/port/machine/machine.h"
#include "libs/port/main_queue/main_queue.h"
#include "libs/port/system_log/system_log.h"

namespace port {

Displays& displays() { return *desktop_backend().displays; }
EventTaps& event_taps() { return *desktop_backend().event_taps; }
SyntheticInput& synthetic_input() { return *desktop_backend().synthetic_input; }

MainQueue& main_queue() { return detail::thread_main_queue(); }

void system_log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Formatted in full before va_end, since the argument list is unusable afterwards.
  const std::string line = detail::format_system_log(format, args);
  va_end(args);
  detail::write_syslog(line);
}

Result<std::string> platform_uuid() { return detail::system_platform_uuid(); }

}  // namespace port
