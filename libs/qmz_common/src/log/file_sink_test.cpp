/*
 * Runs real sinks in a temporary directory and checks file names and contents while the sink is
 * still open. The fixture supplies the clock and fixes the time zone to UTC, so rotation happens
 * only when a test moves the time or fills the file, and the rotated names are known to the
 * second.
 */
#include "libs/qmz_common/src/log/file_sink.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <set>

namespace qmz_common::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

struct TempDir {
  TempDir() {
    // mkdtemp overwrites the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/vantorel-log-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::string read(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

class FileSinkTest : public ::testing::Test {
 protected:
  // Day changes and file stamps use local time. tzset is called because localtime_r need not read
  // a changed TZ by itself.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  FileSinkOptions options(std::uint64_t max_bytes = 16 * 1024 * 1024) {
    FileSinkOptions o;
    // This subdirectory does not exist yet, so opening the sink also has to create it.
    o.directory = dir.path / "service";
    o.base_name = "service";
    o.max_bytes = max_bytes;
    // The lambda reads the fixture's member at each call, so advancing now moves the sink's clock
    // too. The sink must not be used after the fixture is gone.
    o.clock = [this] { return now; };
    return o;
  }
  TempDir dir;
  system_clock::time_point now = sys_days{year{2026} / 12 / 21} + hours(10);
};

TEST_F(FileSinkTest, WritesRecordsDirectly) {
  auto sink = FileSink::open(options());
  ASSERT_TRUE(sink) << sink.error().message();
  const Record r{Level::Info, "libvantorel::platform::macos", "src/main.cpp", 7, "Username: root",
                 now};
  (*sink)->write(r);
  // No flush or close: the line is in the file as soon as it is logged.
  EXPECT_EQ(read(dir.path / "service/service_rCURRENT.log"),
            "[2026-12-21 10:00:00.000000 +00:00] INFO [src/main.cpp:7] Username: root\n");
}

TEST_F(FileSinkTest, RotatesOnlyAboveTheSizeLimit) {
  auto sink = *FileSink::open(options(10));
  sink->write_line("0123456789");  // exactly the limit: not rotated
  sink->write_line("x");
  EXPECT_EQ(names(dir.path / "service"), (std::set<std::string>{"service_rCURRENT.log"}));
  EXPECT_EQ(read(sink->current_path()), "0123456789x");
  // Moving the clock shows that the rotated name carries the time of the rotation, 10:00:05, and
  // not the time the file was begun.
  now += seconds(5);
  sink->write_line("y");  // 11 bytes held: rotated first
  EXPECT_EQ(names(dir.path / "service"),
            (std::set<std::string>{"service_rCURRENT.log", "service_r2026-12-21_10-00-05.log"}));
  EXPECT_EQ(read(dir.path / "service/service_r2026-12-21_10-00-05.log"), "0123456789x");
  EXPECT_EQ(read(sink->current_path()), "y");
}

TEST_F(FileSinkTest, RotatesOnANewLocalDay) {
  auto sink = *FileSink::open(options());
  sink->write_line("a");
  now += hours(13);  // 23:00, same day
  sink->write_line("b");
  EXPECT_EQ(names(dir.path / "service").size(), 1u);
  // The time is now 01:00 on the 22nd, so the day key goes from 20261221 to 20261222 although the
  // file is far below its size limit.
  now += hours(2);  // next day
  sink->write_line("c");
  EXPECT_EQ(read(dir.path / "service/service_r2026-12-22_01-00-00.log"), "ab");
  EXPECT_EQ(read(sink->current_path()), "c");
}

TEST_F(FileSinkTest, CurrentFileOfAnEarlierRunIsMovedAside) {
  fs::create_directories(dir.path / "service");
  std::ofstream(dir.path / "service/service_rCURRENT.log") << "old run\n";
  // A rotated file with the same second already exists: the new name is distinguished.
  std::ofstream(dir.path / "service/service_r2026-12-21_10-00-00.log") << "older\n";
  // Opening finds the old current file and rotates it at 10:00:00, the very second already used by
  // the older file.
  auto sink = *FileSink::open(options());
  sink->write_line("new");
  EXPECT_EQ(read(dir.path / "service/service_r2026-12-21_10-00-00_1.log"), "old run\n");
  EXPECT_EQ(read(dir.path / "service/service_r2026-12-21_10-00-00.log"), "older\n");
  EXPECT_EQ(read(sink->current_path()), "new");
}

TEST_F(FileSinkTest, KeepsAtMostNinetyRotatedFiles) {
  // The first write, at 10:00:01, finds an empty file and does not rotate. The other 94 do, at
  // 10:00:02 up to 10:01:35, so the four oldest files, :02 to :05, are pruned.
  auto sink = *FileSink::open(options(0));
  // Every write after the first rotates (the file holds more than 0 bytes).
  for (int i = 0; i < 95; ++i) {
    now += seconds(1);
    sink->write_line("z");
  }
  const auto all = names(dir.path / "service");
  EXPECT_EQ(all.size(), 91u);  // 90 rotated plus the current file
  EXPECT_FALSE(all.contains("service_r2026-12-21_10-00-02.log"));  // oldest went first
  EXPECT_TRUE(all.contains("service_r2026-12-21_10-01-35.log"));
  // Other files in the directory are left alone.
  std::ofstream(dir.path / "service/notes.txt") << "keep";
  // One more write rotates and prunes again, this time with the unrelated file present.
  now += seconds(1);
  sink->write_line("z");
  EXPECT_TRUE(names(dir.path / "service").contains("notes.txt"));
}

// A path below a regular file cannot be created, whatever the user's permissions, so open must
// return an error.
TEST_F(FileSinkTest, UnusableDirectoryFailsToOpen) {
  std::ofstream(dir.path / "blocker") << "a file where a directory is expected";
  auto o = options();
  o.directory = dir.path / "blocker" / "service";
  EXPECT_FALSE(FileSink::open(o));
}

}  // namespace
}  // namespace qmz_common::log
