#include "src/updater/update_request/update_request.h"

#include <gtest/gtest.h>

#include <functional>

namespace libvantorel::updater {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Ended {
  std::chrono::milliseconds at;  // since the start
  std::string why;
};

// Asks the pace every quarter second of a transfer whose body so far, at each moment,
// `arrived` gives; when it ended, and why (none within `until`).
std::optional<Ended> run(std::uint64_t size, const std::function<std::uint64_t(double seconds)>& arrived,
                         std::chrono::seconds until, ImagePace limits = {}) {
  const Clock::time_point start{};
  TransferPace pace(size, start, limits);
  for (auto t = 250ms; t <= until; t += 250ms) {
    const double seconds = std::chrono::duration<double>(t).count();
    if (auto why = pace.check(arrived(seconds), start + t)) return Ended{t, *why};
  }
  return std::nullopt;
}

TEST(TransferPace, EndsBelowTheAverageOverTheWindow) {
  const std::uint64_t big = 1ull << 40;  // its time limit lies far away
  struct Case {
    const char* what;
    std::function<std::uint64_t(double)> arrived;
    std::optional<std::chrono::milliseconds> ends;  // not before, and soon after
  } cases[] = {
      {"2 KiB a second", [](double s) { return static_cast<std::uint64_t>(s * 2048); }, std::nullopt},
      {"exactly 1 KiB a second", [](double s) { return static_cast<std::uint64_t>(s * 1024); }, std::nullopt},
      {"2 bytes a second", [](double s) { return static_cast<std::uint64_t>(s * 2); }, 30s},
      {"silence", [](double) { return std::uint64_t{0}; }, 30s},
      {"fast, then silence", [](double s) { return s < 10 ? std::uint64_t(s * 1e6) : std::uint64_t(1e7); }, 40s},
      // Bursts every 25 seconds: 40 KiB keeps the average above 1 KiB/s; 20 KiB does not
      // once a window holds only one of them (from 1 s to 31 s).
      {"bursts of 40 KiB", [](double s) { return static_cast<std::uint64_t>(s / 25) * 40960 + 40960; },
       std::nullopt},
      {"bursts of 20 KiB", [](double s) { return static_cast<std::uint64_t>(s / 25) * 20480 + 20480; }, 31s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto ended = run(big, c.arrived, 200s);
    ASSERT_EQ(ended.has_value(), c.ends.has_value()) << (ended ? ended->why : "");
    if (!ended) continue;
    EXPECT_GE(ended->at, *c.ends);
    EXPECT_LE(ended->at, *c.ends + 2s);
    EXPECT_TRUE(ended->why.starts_with("Update image download too slow: ")) << ended->why;
    EXPECT_TRUE(ended->why.ends_with(" in the last 30 seconds, less than 1024 bytes a second")) << ended->why;
  }
  EXPECT_EQ(run(big, [](double s) { return std::uint64_t(s * 2); }, 60s)->why,
            "Update image download too slow: 60 bytes in the last 30 seconds, less than 1024 bytes a second");
}

TEST(TransferPace, EndsAfterTheTimeItsSizeAllows) {
  struct Case {
    std::uint64_t size;
    std::chrono::milliseconds limit;
  } cases[] = {
      {0, 300000ms},
      {65536, 301000ms},
      {100 * 65536 + 32768, 400500ms},
      {1, 300000ms},
  };
  for (const auto& c : cases) EXPECT_EQ(TransferPace(c.size, Clock::time_point{}).time_limit(), c.limit) << c.size;
  // The largest size does not overflow: its limit lies beyond any transfer.
  EXPECT_GT(TransferPace(UINT64_MAX, Clock::time_point{}).time_limit(), std::chrono::hours(24 * 365 * 1000));

  // A steady 2 KiB a second never falls below the average; the size's time ends it.
  const std::uint64_t size = 100 * 65536;
  const auto ended = run(size, [](double s) { return static_cast<std::uint64_t>(s * 2048); }, 500s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->at, 400s);
  EXPECT_EQ(ended->why,
            "Update image download took longer than 400 seconds, the limit for 6553600 bytes (819200 received)");
}

TEST(TransferPace, LimitsCanBeScaled) {
  const ImagePace quick{.min_rate = 100, .window = 2s, .base = 5s, .budget_rate = 1000};
  // 50 bytes a second: too slow after the 2-second window.
  auto ended = run(1000, [](double s) { return static_cast<std::uint64_t>(s * 50); }, 10s, quick);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->at, 2s);
  // 150 bytes a second: on pace, but past 5 s + 1000 bytes at 1000 a second.
  ended = run(1000, [](double s) { return static_cast<std::uint64_t>(s * 150); }, 10s, quick);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->at, 6s);
  EXPECT_TRUE(ended->why.starts_with("Update image download took longer than 6 seconds")) << ended->why;
}

}  // namespace
}  // namespace libvantorel::updater
