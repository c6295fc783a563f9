// The process-wide logger: five levels, a target per record (the module path of its
// source, "libvantorel::ipc"), a level filter that picks the level per target,
// and sinks that receive formatted lines. With no logger installed nothing is
// enabled and records cost one atomic load.
//
// Line format of every sink: "[{time}] {LEVEL} [{file}:{line}] {message}", time as
// local "%Y-%m-%d %H:%M:%S%.6f %:z".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace qmz_common::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level) noexcept;  // "ERROR", "WARN", ...

// "debug,libvantorel::ipc=trace": comma-separated entries, each a bare level (the
// default for every target) or a module path, "=", a level. The longest module path
// that the target begins with decides; otherwise the bare level, else off.
class LogSpec {
 public:
  static std::expected<LogSpec, std::string> parse(std::string_view text);
  Level level_for(std::string_view target) const noexcept;
  // The most verbose level any target can have.
  Level max_level() const noexcept;
  const std::vector<std::pair<std::string, Level>>& modules() const noexcept { return modules_; }
  Level default_level() const noexcept { return default_; }

 private:
  Level default_ = Level::Off;
  std::vector<std::pair<std::string, Level>> modules_;  // longest path first
};

struct Record {
  Level level;
  std::string_view target;
  std::string_view file;  // empty when the record has no source location
  std::uint32_t line;
  std::string_view message;
  std::chrono::system_clock::time_point time;
};

// "[2026-12-21 22:53:44.123456 +00:00] INFO [src/main.cpp:12] message"; no newline.
std::string format_line(const Record& record);
// Local time in the log form "%Y-%m-%d %H:%M:%S%.6f %:z".
std::string format_local_time(std::chrono::system_clock::time_point t);

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

// Writes lines to standard error, for the developers' tools.
std::shared_ptr<Sink> make_stderr_sink();

// Installs a logger with these sinks, replacing any earlier one (which stays alive:
// other threads may still be writing through it).
void install(LogSpec levels, std::vector<std::shared_ptr<Sink>> sinks);
// Removes the logger; later records go nowhere.
void uninstall();

bool enabled(Level level, std::string_view target) noexcept;
void write(Level level, std::string_view target, const char* file, std::uint32_t line,
           std::string_view message);

namespace detail {
extern std::atomic<Level> g_max_level;
// Writes all of `text` to `fd`, retrying on interruption; the bytes written so far.
std::size_t write_fully(int fd, std::string_view text) noexcept;
}

inline bool maybe_enabled(Level level) noexcept {
  return level <= detail::g_max_level.load(std::memory_order_relaxed);
}

// The debug line of an error that is only logged: the error, ", ", then module path,
// file, line and column joined by ":".
void log_only(std::string_view error_text, std::string_view target,
              std::source_location where = std::source_location::current());

}  // namespace qmz_common::log

#define QMZ_LOG(level, target, ...)                                                        \
  do {                                                                                     \
    if (::qmz_common::log::maybe_enabled(level) && ::qmz_common::log::enabled(level, target)) \
      ::qmz_common::log::write(level, target, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__)); \
  } while (0)

#define LOG_ERROR(target, ...) QMZ_LOG(::qmz_common::log::Level::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) QMZ_LOG(::qmz_common::log::Level::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) QMZ_LOG(::qmz_common::log::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) QMZ_LOG(::qmz_common::log::Level::Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) QMZ_LOG(::qmz_common::log::Level::Trace, target, __VA_ARGS__)
