#include "libs/port/system_log/system_log.h"

#include <syslog.h>

#include <cstdio>

namespace port::detail {

std::string format_system_log(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string line(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(line.data(), line.size() + 1, format, args);
  return line;
}

void write_syslog(const std::string& line) { ::syslog(LOG_NOTICE, "%s", line.c_str()); }

}  // namespace port::detail
