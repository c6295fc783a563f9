/*
 * Feeds the throttle hand-made time points, so that whole intervals pass without waiting, and
 * checks the counts that come back. The last case goes through the logging macro and a capturing
 * sink instead.
 */
#include "libs/qmz_common/src/log/log_throttle.h"

#include <gtest/gtest.h>

#include "libs/qmz_common/src/log/log_throttle_seams.h"

namespace qmz_common {
namespace {

using namespace std::chrono_literals;
using Clock = LogThrottle::Clock;

TEST(LogThrottle, FirstPlainThenSuppressedThenCounted) {
  LogThrottle t(30s);
  const auto t0 = Clock::time_point() + 1000s;
  EXPECT_EQ(throttle_log(t, t0), 1u);
  EXPECT_EQ(throttle_log(t, t0 + 1s), std::nullopt);
  // Reaching the interval exactly is enough; the hits at 1 s and 30 s make the 2.
  EXPECT_EQ(throttle_log(t, t0 + 30s), 2u);
  EXPECT_EQ(throttle_log(t, t0 + 31s), std::nullopt);
}

// A test that starts the throttles afresh finds a throttle of an earlier case open, and
// the occurrences before are not counted into its next line.
TEST(LogThrottle, ForgettingOpensEveryThrottle) {
  LogThrottle t(30s);
  const auto t0 = Clock::time_point() + 1000s;
  EXPECT_EQ(throttle_log(t, t0), 1u);
  EXPECT_EQ(throttle_log(t, t0 + 1s), std::nullopt);
  forget_log_throttles();
  EXPECT_EQ(throttle_log(t, t0 + 2s), 1u);
  EXPECT_EQ(throttle_log(t, t0 + 3s), std::nullopt);
  // The interval now runs from the line let through at 2 s, so 32 s is the first moment to pass,
  // with the hits at 3 s and 32 s counted.
  EXPECT_EQ(throttle_log(t, t0 + 32s), 2u);
}

TEST(LogThrottle, HundredHitsFoldIntoOneCount) {
  LogThrottle t(30s);
  const auto t0 = Clock::time_point() + 1000s;
  int written = 0;
  // The hits lie between 0 and 990 ms, all inside the first interval.
  for (int i = 0; i < 100; ++i)
    if (throttle_log(t, t0 + i * 10ms)) ++written;
  EXPECT_EQ(written, 1);
  // 99 suppressed plus the first one after the interval.
  EXPECT_EQ(throttle_log(t, t0 + 30s), 100u);
}

TEST(LogThrottle, ClockBeforeLastCountsAsNoTime) {
  LogThrottle t(5s);
  const auto t0 = Clock::time_point() + 1000s;
  EXPECT_TRUE(throttle_log(t, t0));
  EXPECT_FALSE(throttle_log(t, t0 - 100s));
  // With a zero interval, no time elapsed is already enough, so two hits at the same instant both
  // pass, each with a count of 1.
  LogThrottle zero(0s);
  EXPECT_EQ(throttle_log(zero, t0), 1u);
  EXPECT_EQ(throttle_log(zero, t0), 1u);
}

TEST(LogThrottle, SuffixOnlyFromTwo) {
  EXPECT_EQ(throttled_message("m", 0), "m");
  EXPECT_EQ(throttled_message("m", 1), "m");
  EXPECT_EQ(throttled_message("m", 5), "m (x5)");
}

class Capture final : public log::Sink {
 public:
  void write(const log::Record& r) override { lines.emplace_back(r.message); }
  std::vector<std::string> lines;
};

TEST(LogThrottle, DisabledLevelStillCounts) {
  auto sink = std::make_shared<Capture>();
  log::install(*log::LogSpec::parse("error"), {sink});
  LogThrottle t(1h);
  for (int i = 0; i < 3; ++i) LOG_THROTTLED(t, log::Level::Warn, "x", "w {}", i);
  EXPECT_TRUE(sink->lines.empty());
  // The throttle let the first hit through although its level kept it from being written, so that
  // hit set the time and took its own count with it.
  EXPECT_TRUE(t.last.has_value());
  EXPECT_EQ(t.count, 2u);  // the two hits after the first are waiting to be reported

  log::install(*log::LogSpec::parse("warn"), {sink});
  LogThrottle fresh(1h);
  LOG_THROTTLED(fresh, log::Level::Warn, "x", "first {}", 1);
  // The level is enabled now; it is the one-hour interval that holds this line back.
  LOG_THROTTLED(fresh, log::Level::Warn, "x", "again");
  EXPECT_EQ(sink->lines, std::vector<std::string>{"first 1"});
  log::uninstall();
}

}  // namespace
}  // namespace qmz_common
