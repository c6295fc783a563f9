/*
 * Decides, under the throttle's own lock, whether a repeated line may be written now and how many
 * occurrences it stands for. The count starts over when a line is let through and when the
 * process's generation no longer matches the one the throttle counted in.
 */
#include "libs/qmz_common/src/log/log_throttle.h"

namespace qmz_common {

std::optional<std::uint64_t> throttle_log(LogThrottle& t) noexcept {
  return throttle_log(t, LogThrottle::Clock::now());
}

std::optional<std::uint64_t> throttle_log(LogThrottle& t,
                                          LogThrottle::Clock::time_point now) noexcept {
  std::lock_guard guard(t.lock);
  if (const std::uint64_t generation = detail::log_throttle_generation(); generation != t.generation) {
    t.generation = generation;
    t.count = 0;
    t.last.reset();
  }
  t.count += 1;
  // A clock reading before `last` counts as no time elapsed.
  const auto elapsed =
      t.last && now > *t.last ? now - *t.last : LogThrottle::Clock::duration::zero();
  if (!t.last || elapsed >= t.interval) {
    t.last = now;
    // Taken before the reset, since the total includes this very call.
    const std::uint64_t n = t.count;
    t.count = 0;
    return n;
  }
  return std::nullopt;
}

std::string throttled_message(std::string message, std::uint64_t count) {
  if (count >= 2) message += fmt::format(" (x{})", count);
  return message;
}

}  // namespace qmz_common
