/*
 * Checks which level filter wins, and that the logger is set up once and writes to the expected
 * file. The tests change the process's environment. The second also relies on being the first in
 * the test program to call init_service_logger, as a later call gives no handle.
 */
#include "src/entry/service_logger.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "libs/qmz_common/src/config/app_name.h"

namespace libvantorel {
namespace {

namespace fs = std::filesystem;
namespace log = qmz_common::log;

TEST(ServiceLogSpec, EnvironmentOrTheWholeDefault) {
  ::unsetenv(kLogSpecEnv);
  EXPECT_EQ(service_log_spec().level_for("libvantorel::ipc"), log::Level::Debug);
  // This target has no entry of its own: webrtc::ice=error applies, ahead of the shorter
  // webrtc=warn.
  EXPECT_EQ(service_log_spec().level_for("webrtc::ice::agent"), log::Level::Error);
  EXPECT_EQ(service_log_spec().level_for("curl"), log::Level::Warn);

  ::setenv(kLogSpecEnv, "info,libvantorel::ipc=trace", 1);
  EXPECT_EQ(service_log_spec().level_for("libvantorel::ipc"), log::Level::Trace);
  // The environment replaces the default instead of adding to it, so curl gets the general info
  // level.
  EXPECT_EQ(service_log_spec().level_for("curl"), log::Level::Info);

  // One bad entry: the complete built-in default, not a partial filter.
  ::setenv(kLogSpecEnv, "info,libvantorel::ipc=loud", 1);
  EXPECT_EQ(service_log_spec().level_for("libvantorel::ipc"), log::Level::Debug);
  EXPECT_EQ(service_log_spec().level_for("webrtc"), log::Level::Warn);
  ::setenv(kLogSpecEnv, "\xff", 1);
  EXPECT_EQ(service_log_spec().level_for("x"), log::Level::Debug);
  ::unsetenv(kLogSpecEnv);
}

TEST(InitServiceLogger, OnceIntoTheLogDirectory) {
  char tmpl[] = "/tmp/vantorel-home-XXXXXX";
  // mkdtemp writes the final name into its argument, which is why tmpl is an array.
  const fs::path home = ::mkdtemp(tmpl);
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv(kLogSpecEnv);
  auto handle = init_service_logger("service", false);
  ASSERT_TRUE(handle.has_value());
  handle.reset();  // the logger keeps its own reference
  LOG_INFO("libvantorel::platform::macos", "Username: {}", "root");
  EXPECT_FALSE(init_service_logger("other", false).has_value());

  // The file is named after argument 0 of this process.
  const fs::path file =
      home / "Library/Logs" / qmz_common::config::app_name() / "service" /
      "libvantorel_tests_rCURRENT.log";
  // The file is read while the logger is still installed, which works because records are written
  // directly when async is false.
  std::ifstream in(file);
  std::string line;
  ASSERT_TRUE(std::getline(in, line)) << file;
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} [+-]\d\d:\d\d\] INFO )"
                       R"(\[src/entry/service_logger_test\.cpp:\d+\] Username: root)")))
      << line;
  log::uninstall();
  fs::remove_all(home);
}

}  // namespace
}  // namespace libvantorel
