#include "libs/port/system_log/system_log.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace port {

namespace {

struct Sink {
  std::mutex lock;
  SystemLogSink sink;
};

Sink& SINK() {
  static auto& sink = *new Sink();
  return sink;
}

}  // namespace

void system_log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string line(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(line.data(), line.size() + 1, format, args);
  va_end(args);
  auto& s = SINK();
  std::lock_guard lock(s.lock);
  if (s.sink)
    s.sink(line);
  else
    ::syslog(LOG_NOTICE, "%s", line.c_str());
}

void set_system_log_sink(SystemLogSink sink) {
  auto& s = SINK();
  std::lock_guard lock(s.lock);
  s.sink = std::move(sink);
}

}  // namespace port
