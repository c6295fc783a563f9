// Per-call-site rate limiting of repeated log lines. A site lets a line through at
// most once per interval; the line let through after suppressed repeats carries
// " (x{count})" with the number of occurrences it stands for (itself included), and
// only when that number is 2 or more. Occurrences are counted before the level is
// looked at, so a suppressed level still advances the count.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "libs/qmz_common/src/log/log.h"

namespace qmz_common {

struct LogThrottle {
  // Awake time: the monotonic clock does not advance while the machine sleeps.
  using Clock = std::chrono::steady_clock;

  explicit LogThrottle(Clock::duration interval) : interval(interval) {}

  std::mutex lock;
  std::uint64_t count = 0;
  std::optional<Clock::time_point> last;
  const Clock::duration interval;
  // The throttles' generation this one counted in; one of another generation starts
  // afresh (log_throttle_process.cpp: always 0 in a release).
  std::uint64_t generation = 0;
};

namespace detail {
std::uint64_t log_throttle_generation() noexcept;
}  // namespace detail

// The count the line stands for when it is to be written now, else nothing.
std::optional<std::uint64_t> throttle_log(LogThrottle& throttle) noexcept;
std::optional<std::uint64_t> throttle_log(LogThrottle& throttle,
                                          LogThrottle::Clock::time_point now) noexcept;

// The message as a let-through line carries it.
std::string throttled_message(std::string message, std::uint64_t count);

}  // namespace qmz_common

// Logs through the given LogThrottle (a process-wide object of the call site).
#define LOG_THROTTLED(throttle, level, target, ...)                                         \
  do {                                                                                      \
    const auto qmz_throttle_count_ = ::qmz_common::throttle_log(throttle);                  \
    if (qmz_throttle_count_ && ::qmz_common::log::maybe_enabled(level) &&                  \
        ::qmz_common::log::enabled(level, target))                                          \
      ::qmz_common::log::write(                                                             \
          level, target, __FILE__, __LINE__,                                                \
          ::qmz_common::throttled_message(::fmt::format(__VA_ARGS__), *qmz_throttle_count_)); \
  } while (0)

// The same with a throttle of its own for this call site.
#define LOG_THROTTLED_EVERY(interval, level, target, ...)                       \
  do {                                                                          \
    static ::qmz_common::LogThrottle qmz_site_throttle_{interval};               \
    LOG_THROTTLED(qmz_site_throttle_, level, target, __VA_ARGS__);              \
  } while (0)
