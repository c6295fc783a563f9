/*
 * Covers the filter parser, the line and time format, and the path from the logging macros to a
 * sink. The logger and the TZ variable belong to the whole process, so the logger tests install
 * what they need and uninstall it at the end, and the time test sets each zone before use.
 */
#include "libs/qmz_common/src/log/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

namespace qmz_common::log {
namespace {

// The tests read lines without the mutex, which works because they log and check on the same
// thread.
class CaptureSink final : public Sink {
 public:
  void write(const Record& r) override {
    std::lock_guard lock(mutex);
    lines.push_back(fmt::format("{} {} {}", level_name(r.level), r.target, r.message));
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST(LogSpec, LongestMatchingPrefixWins) {
  auto levels = LogSpec::parse("debug,curl=warn,webrtc=warn,webrtc::ice=error");
  ASSERT_TRUE(levels);
  EXPECT_EQ(levels->level_for("libvantorel::ipc"), Level::Debug);
  EXPECT_EQ(levels->level_for("curl"), Level::Warn);
  EXPECT_EQ(levels->level_for("webrtc::peer"), Level::Warn);
  // Both "webrtc" and "webrtc::ice" are prefixes of this target; the longer one decides although
  // it was listed last.
  EXPECT_EQ(levels->level_for("webrtc::ice::agent"), Level::Error);
  EXPECT_EQ(levels->max_level(), Level::Debug);
}

TEST(LogSpec, ParseTable) {
  struct Case {
    const char* text;
    bool ok;
    Level for_ipc;  // level of "libvantorel::ipc" when ok
  } cases[] = {
      {"info", true, Level::Info},
      {"TRACE", true, Level::Trace},
      {" warn , libvantorel=trace ", true, Level::Trace},
      {"libvantorel::ipc=error", true, Level::Error},  // no bare level: others off
      {"debug,", true, Level::Debug},
      {"off", true, Level::Off},
      {"", false, Level::Off},
      {"verbose", false, Level::Off},
      {"debug,libvantorel=loud", false, Level::Off},
      {"debug,=info", false, Level::Off},
      {"debug,libvantorel", false, Level::Off},
      {"debug,bad path=info", false, Level::Off},
  };
  // A row that must fail needs no level, so for_ipc is compared only when parsing succeeded as
  // expected.
  for (const auto& c : cases) {
    auto levels = LogSpec::parse(c.text);
    EXPECT_EQ(levels.has_value(), c.ok) << c.text;
    if (levels && c.ok) {
      EXPECT_EQ(levels->level_for("libvantorel::ipc"), c.for_ipc) << c.text;
    }
  }
}

TEST(LogFormat, LineAndLocalTime) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  using namespace std::chrono;
  // 70 microseconds must print as 000070, which checks the zero padding of the fraction.
  const auto t = sys_days{year{2026} / 12 / 21} + hours(22) + minutes(53) + seconds(4) +
                 microseconds(70);
  const Record r{Level::Warn, "libvantorel::ipc", "src/ipc/server.cpp", 42, "hello", t};
  EXPECT_EQ(format_line(r), "[2026-12-21 22:53:04.000070 +00:00] WARN [src/ipc/server.cpp:42] hello");
  const Record unnamed{Level::Info, "x", "", 0, "m", t};
  EXPECT_EQ(format_line(unnamed), "[2026-12-21 22:53:04.000070 +00:00] INFO [<unnamed>:0] m");

  ::setenv("TZ", "XST-5:30", 1);
  ::tzset();
  // POSIX zone strings count westward, so "XST-5:30" lies east of UTC: 22:53 plus 5:30 is 04:23 on
  // the next day. "YST3" below is three hours behind.
  EXPECT_EQ(format_local_time(t), "2026-12-22 04:23:04.000070 +05:30");
  ::setenv("TZ", "YST3", 1);
  ::tzset();
  EXPECT_EQ(format_local_time(t), "2026-12-21 19:53:04.000070 -03:00");
}

TEST(Logger, LevelsPerTargetAndNothingWithoutLogger) {
  // Clears any logger left by an earlier test, so the next check really runs without one.
  uninstall();
  EXPECT_FALSE(enabled(Level::Error, "x"));
  auto sink = std::make_shared<CaptureSink>();
  // The maximum here is Info, so the debug line stops at the first gate. The warning for
  // "noisy::sub" passes that gate and is refused by the target's own level, Error.
  install(*LogSpec::parse("info,noisy=error"), {sink});
  LOG_INFO("libvantorel::ipc", "a {}", 1);
  LOG_DEBUG("libvantorel::ipc", "hidden");
  LOG_WARN("noisy::sub", "hidden too");
  LOG_ERROR("noisy", "shown {}", "b");
  EXPECT_EQ(sink->lines,
            (std::vector<std::string>{"INFO libvantorel::ipc a 1", "ERROR noisy shown b"}));
  uninstall();
}

TEST(Logger, OnlyLoggedErrorLine) {
  auto sink = std::make_shared<CaptureSink>();
  install(*LogSpec::parse("debug"), {sink});
  // Captured once and passed on, so the logged line and column can be compared with the same
  // values.
  const auto here = std::source_location::current();
  log_only("reset by the peer", "libvantorel::ipc", here);
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_EQ(sink->lines[0], fmt::format("DEBUG libvantorel::ipc reset by the peer, "
                                        "libvantorel::ipc:{}:{}:{}",
                                        here.file_name(), here.line(), here.column()));
  // The compiler reports the path it was given, so this holds when the build names sources
  // relative to the source root.
  EXPECT_EQ(std::string(here.file_name()), "libs/qmz_common/src/log/log_test.cpp");
  uninstall();
}

}  // namespace
}  // namespace qmz_common::log
