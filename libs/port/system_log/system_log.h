// The system log of the desktop services: one line per record, printf-formatted. The
// default sink is syslog(3); a tool or a test replaces it (the replacement receives
// the formatted text).
#pragma once

#include <functional>
#include <string_view>

namespace port {

using SystemLogSink = std::function<void(std::string_view line)>;

// Formats and writes one record.
void system_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Replaces the sink (an empty function: syslog(3) again).
void set_system_log_sink(SystemLogSink sink);

}  // namespace port
