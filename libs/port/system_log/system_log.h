// The system log of the desktop services: one line per record, printf-formatted. The
// sink is syslog(3); a tool or a test replaces it (libs/port/fake_desktop/seams.h; the
// replacement receives the formatted text).
#pragma once

#include <cstdarg>
#include <functional>
#include <string>
#include <string_view>

namespace port {

using SystemLogSink = std::function<void(std::string_view line)>;

// Formats and writes one record.
void system_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

namespace detail {
std::string format_system_log(const char* format, va_list args);
void write_syslog(const std::string& line);
}  // namespace detail

}  // namespace port
