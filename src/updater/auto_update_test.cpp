/*
 * Runs the start-up, single passes, the sweep and the endless loop against a fixture whose fakes
 * append each request to `calls_` and each wait to `sleeps_`. A test sets the fixture's switches,
 * runs the scheduler and compares those two lists, the captured log and what is left on disk. The
 * loop never returns, so the fake sleep throws `Stop` once enough waits have begun. The clock
 * stands still at the moment of set-up, which makes file ages exact. Some cases give files to
 * another owner and expect root's own files to be accepted, so the tests have to run as root.
 */
#include "src/updater/auto_update.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "libs/qmz_common/src/log/capture_sink.h"

namespace libvantorel::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

constexpr std::string_view kReleaseUrl = "https://example.test/vantorel/vantorel/releases/tag/v1.6.0";
constexpr std::string_view kImageUrl = "https://example.test/vantorel/vantorel/releases/download/v1.6.0/Vantorel.dmg";

// Thrown by the fake sleep to leave `auto_update_loop`, which is `[[noreturn]]`. It does not
// derive from `std::exception`, so a handler for that type would not swallow it.
struct Stop {};

// Sets both access and modification time, split into seconds and nanoseconds: 1500000000 ns
// becomes 1 s and 500000000 ns. With `follow` false a symbolic link gets the time itself instead
// of its target. The assertion returns from this helper alone, so the calling test goes on after a
// failure.
void set_mtime(const std::string& path, system_clock::time_point t, bool follow = true) {
  const auto ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, follow ? 0 : AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Probes the lock through a descriptor of its own. A `flock` lock belongs to the open file
// description, so this second open conflicts with a lock that a pass holds in the same process. A
// file that cannot be opened, such as one not created yet, counts as free. Closing the descriptor
// gives up the lock that a successful probe took.
bool lock_is_free(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return true;
  // Without `LOCK_NB` a probe during a pass would block for ever, since the holder is the same
  // thread.
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// A scheduler whose every outside step is a fake that records what it was asked, in
// a directory of its own (lock, marker and temporary directories inside it).
class AutoUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart; the removal below clears what an aborted
    // run with the same id may have left.
    root_ = fs::path(::testing::TempDir()) /
            ("auto_update_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "tmp");
    steps_.lock_path = (root_ / "update.lock").string();
    steps_.failure_marker = (root_ / "update_failed").string();
    steps_.temp_dir = (root_ / "tmp").string();
    // Read once and then frozen. The fake sleep does not advance it, so the first 30 s do not add
    // to a marker's age and the expected back-offs can be exact.
    now_ = system_clock::now();
    steps_.now = [this] { return now_; };
    // Records the wait and returns at once. The count is checked after the push, so the wait that
    // triggers `Stop` is in `sleeps_` too.
    steps_.sleep = [this](nanoseconds d) {
      sleeps_.push_back(d);
      // One wait that begins while the lock is held turns the flag false for the rest of the test.
      lock_free_in_waits_ = lock_free_in_waits_ && lock_is_free(steps_.lock_path);
      if (sleeps_.size() >= stop_after_sleeps_) throw Stop{};
    };
    steps_.sessions_idle = [this] {
      calls_.push_back("sessions");
      // Tells the two session queries of a pass apart by position: the first makes `calls_` one
      // long and gets `idle_`, the one after the download finds it longer and can report a
      // session. This holds only if `calls_` is empty when the pass starts.
      if (calls_.size() > 1 && busy_after_download_) return false;
      return idle_;
    };
    steps_.option = [this](std::string_view key) {
      EXPECT_EQ(key, "allow-auto-update");
      calls_.push_back("option");
      return option_;
    };
    steps_.app_name = [this] { return app_; };
    steps_.check_software_update = [this]() -> qmz_common::Result<> {
      calls_.push_back("check");
      if (!check_error_.empty()) return qmz_common::fail(check_error_);
      return {};
    };
    steps_.software_update_url = [this] { return release_url_; };
    steps_.fetch_metadata = [this](const std::string& url, const UpdateSelector& s) -> UpdateResult<VerifiedUpdate> {
      calls_.push_back("fetch " + url + " " + s.platform + "/" + s.arch + "/" + s.format);
      if (!fetch_error_.empty()) return std::unexpected(UpdateError(fetch_error_));
      // These values come back in the expectations: 42 and "ab12" in the download call, "1.6.0" in
      // the install call and "Vantorel.dmg" as the end of the destination path.
      return VerifiedUpdate{"1.6.0", std::string(kImageUrl), "Vantorel.dmg", "ab12", 42};
    };
    steps_.url_allowed = [this](std::string_view url) {
      calls_.push_back("allow " + std::string(url));
      return allowed_;
    };
    steps_.run_command = [this](const std::vector<std::string>& argv) -> qmz_common::Result<port::CommandOutput> {
      // `at` throws if the command has fewer than three elements, so a shortened command line
      // cannot go unnoticed.
      calls_.push_back("run " + argv.at(0) + " " + argv.at(1) + " " + argv.at(2));
      // Unless a test supplies `mktemp_`, the real program runs, so the download directory and its
      // mode are genuine.
      if (mktemp_) return mktemp_(argv);
      return port::run_captured(argv);
    };
    steps_.download = [this](const std::string& url, const fs::path& dest, std::uint64_t size,
                             const std::string& sha) -> qmz_common::Result<> {
      calls_.push_back("download " + url + " " + std::to_string(size) + " " + sha);
      dest_ = dest.string();
      struct stat st {};
      // Checked while the download is running, because the directory is gone once the pass
      // returns. The mask 07777 takes in the set-id and sticky bits, so 01700 would fail as well
      // as 0755.
      EXPECT_EQ(::stat(dest.parent_path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      // The lock has to span the download; releasing it earlier would let a second updater in.
      EXPECT_FALSE(lock_is_free(steps_.lock_path));
      if (!download_error_.empty()) return qmz_common::fail(download_error_);
      // Leaves a real file, which the fake installer then requires to exist.
      std::ofstream(dest) << "image";
      return {};
    };
    steps_.install = [this](const std::string& image, const std::string& version) -> qmz_common::Result<> {
      calls_.push_back("install " + version);
      // The installer must get the very path that was downloaded to, with the file still there:
      // the private directory may be removed only after this step returns.
      EXPECT_EQ(image, dest_);
      EXPECT_TRUE(fs::exists(image));
      if (!install_error_.empty()) return qmz_common::fail(install_error_);
      return {};
    };
  }

  void TearDown() override { fs::remove_all(root_); }

  // Lists the download directories still present; after a pass the tests expect none, whatever its
  // outcome.
  std::vector<std::string> download_dirs() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(steps_.temp_dir))
      if (e.path().filename().string().starts_with(".vantoreldownload-")) out.push_back(e.path().string());
    return out;
  }

  // Runs the loop until `sleeps` waits have begun.
  void run_loop(std::size_t sleeps) {
    // The first wait belongs to the start-up, so without a failure marker n waits mean n - 1
    // finished passes: 2 runs one pass, 3 runs two.
    stop_after_sleeps_ = sleeps;
    EXPECT_THROW(auto_update_loop(steps_), Stop);
  }

  // Catches the log for the whole test. The table tests open another capture for each case, so
  // that their line counts start at zero.
  qmz_common::log::CaptureLog log_{"trace"};
  fs::path root_;
  AutoUpdateSteps steps_;
  system_clock::time_point now_;
  std::vector<nanoseconds> sleeps_;
  std::vector<std::string> calls_;
  // High enough that tests calling the start-up directly never meet `Stop`.
  std::size_t stop_after_sleeps_ = 1000;
  bool lock_free_in_waits_ = true;
  bool idle_ = true;
  bool busy_after_download_ = false;
  std::string option_ = "Y";
  std::string app_ = "Vantorel";
  std::string check_error_, fetch_error_, download_error_, install_error_;
  std::string release_url_{kReleaseUrl};
  bool allowed_ = true;
  // Replaces the real "/usr/bin/mktemp" when set.
  std::function<qmz_common::Result<port::CommandOutput>(const std::vector<std::string>&)> mktemp_;
  std::string dest_;
};

// Checks the waits, log lines and marker removal for markers of different ages. At 100.25 s the
// rest is 1800 - 100.25 = 1699.75 s: the sleep takes all of it, while the log line cuts it to
// 1699. One nanosecond below 1800 s still sleeps 1 ns and logs 0 seconds, whereas exactly 1800 s
// gives neither a second sleep nor a retry line.
TEST_F(AutoUpdateTest, StartUpWaitsThirtySecondsThenTheRestOfTheBackOff) {
  struct Case {
    const char* name;
    std::optional<nanoseconds> marker_age;  // none: no marker
    std::vector<nanoseconds> sleeps;
    const char* line;  // the back-off line, "" for none
    bool elapsed_line;
  };
  const Case cases[] = {
      {"no marker", std::nullopt, {30s}, "", false},
      {"100.25 s old", 100250ms, {30s, 1699750ms}, "[root-update] Previous update failed; retrying in 1699 seconds.",
       true},
      {"two hours old", 2h, {30s}, "", true},
      {"in the future", -5min, {30s, 1800s}, "[root-update] Previous update failed; retrying in 1800 seconds.", true},
      {"exactly 1800 s old", 1800s, {30s}, "", true},
      {"one nanosecond younger", 1800s - 1ns, {30s, 1ns}, "[root-update] Previous update failed; retrying in 0 seconds.",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sleeps_.clear();
    qmz_common::log::CaptureLog log("trace");
    if (c.marker_age) {
      // Created anew for each case, because the start-up before it removed the marker. Its time is
      // set after writing, as the write would reset it.
      std::ofstream(steps_.failure_marker) << "";
      set_mtime(steps_.failure_marker, now_ - *c.marker_age);
    }
    auto_update_start(steps_);
    EXPECT_EQ(sleeps_, c.sleeps);
    EXPECT_EQ(log.sink->matching("Auto-update scheduler thread started.").size(), 1u);
    EXPECT_EQ(log.sink->matching("retrying in").size(), *c.line ? 1u : 0u);
    if (*c.line) EXPECT_EQ(log.sink->matching(c.line).size(), 1u);
    // This line depends on a marker having been there, not on a wait: the two-hour-old one logs it
    // without a back-off.
    EXPECT_EQ(log.sink->matching("INFO libvantorel::updater [root-update] Previous update retry interval elapsed.").size(),
              c.elapsed_line ? 1u : 0u);
    EXPECT_FALSE(fs::exists(steps_.failure_marker));
    EXPECT_TRUE(log.sink->matching("WARN").empty());
  }
}

TEST_F(AutoUpdateTest, AMarkerThatCannotBeRemovedIsOnlyWarnedAbout) {
  // A directory with something in it stands at the marker's path, so a plain, non-recursive
  // removal fails. The start-up must warn and carry on, and must not delete the contents.
  fs::create_directories(fs::path(steps_.failure_marker) / "inside");
  set_mtime(steps_.failure_marker, now_ - 3h);
  auto_update_start(steps_);
  EXPECT_EQ(sleeps_, std::vector<nanoseconds>{30s});
  EXPECT_EQ(log_.sink->matching("WARN libvantorel::updater [root-update] Failed to clear failure marker: ").size(), 1u);
  EXPECT_TRUE(fs::is_directory(steps_.failure_marker));
}

// Covers both ends of the range: an age of 0 and a time 1 ns ahead both give the full 1800 s, and
// ages of 1800 s and above give 0, never a negative rest.
TEST_F(AutoUpdateTest, BackOffIsToTheNanosecond) {
  EXPECT_EQ(remaining_backoff(now_ - 100250ms, now_), 1699750ms);
  EXPECT_EQ(remaining_backoff(now_ + 1ns, now_), 1800s);
  EXPECT_EQ(remaining_backoff(now_ - 1800s, now_), 0ns);
  EXPECT_EQ(remaining_backoff(now_ - 1801s, now_), 0ns);
  EXPECT_EQ(remaining_backoff(now_, now_), 1800s);
}

TEST_F(AutoUpdateTest, TheWaitsOfTheOutcomes) {
  EXPECT_EQ(wait_after(PassOutcome::Busy), 600s);
  EXPECT_EQ(wait_after(PassOutcome::Nothing), 86400s);
  EXPECT_EQ(wait_after(PassOutcome::Launched), 1800s);
  EXPECT_EQ(wait_after(PassOutcome::Error), 1800s);
}

// The session query comes before the lock is touched, so a busy machine must not even get a lock
// file. Comparing the whole log also catches extra lines.
TEST_F(AutoUpdateTest, ABusySessionPostponesThePassWithoutTakingTheLock) {
  idle_ = false;
  const auto result = auto_update_pass(steps_);
  EXPECT_EQ(result.outcome, PassOutcome::Busy);
  EXPECT_EQ(calls_, std::vector<std::string>{"sessions"});
  EXPECT_FALSE(fs::exists(steps_.lock_path));
  EXPECT_EQ(log_.sink->lines(),
            (std::vector<std::string>{"INFO libvantorel::updater [root-update] Running scheduled update check...",
                                      "INFO libvantorel::updater [root-update] Active session in progress, retrying in 10 min."}));
}

// Both comparisons are exact: "y", "Yes" and "Y " with a trailing blank leave updates off, and
// "vantorel" in lower case counts as a custom client.
TEST_F(AutoUpdateTest, OnlyYEnablesAndOnlyTheStockNameUpdates) {
  struct Case {
    std::string option, app;
    const char* line;
  };
  const Case cases[] = {
      {"", "Vantorel", "[root-update] Auto update is disabled, skipping."},
      {"y", "Vantorel", "[root-update] Auto update is disabled, skipping."},
      {"Yes", "Vantorel", "[root-update] Auto update is disabled, skipping."},
      {"Y ", "Vantorel", "[root-update] Auto update is disabled, skipping."},
      {"Y", "vantorel", "[root-update] Custom client detected, skipping stock update."},
      {"Y", "q8Molk", "[root-update] Custom client detected, skipping stock update."},
      {"Y", "q8Tarnvale", "[root-update] Custom client detected, skipping stock update."},
      {"Y", "Vantorel2", "[root-update] Custom client detected, skipping stock update."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option + "/" + c.app);
    qmz_common::log::CaptureLog log("trace");
    calls_.clear();
    // Removed so that finding the file afterwards proves that this pass created it.
    fs::remove(steps_.lock_path);
    option_ = c.option;
    app_ = c.app;
    EXPECT_EQ(auto_update_pass(steps_).outcome, PassOutcome::Nothing);
    // The session query and the lock come first all the same.
    EXPECT_EQ(calls_, (std::vector<std::string>{"sessions", "option"}));
    EXPECT_TRUE(fs::is_regular_file(steps_.lock_path));
    EXPECT_EQ(log.sink->matching(std::string("INFO libvantorel::updater ") + c.line).size(), 1u);
    EXPECT_TRUE(lock_is_free(steps_.lock_path));
  }
}

// The link and directory cases already fail in the open call, whose text belongs to the system, so
// the table leaves it blank and the test asks for some message. A foreign owner and a named pipe
// get past the open and must be refused with the scheduler's own error. In each case the pass
// stops before it reads the option.
TEST_F(AutoUpdateTest, ALockThatIsNotARootOwnedRegularFileFailsThePass) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* error;  // "" for the open error of the system
  };
  const std::string target = (root_ / "target").string();
  const Case cases[] = {
      {"symbolic link", [&](const std::string& p) { std::ofstream(target) << ""; fs::create_symlink(target, p); }, ""},
      {"dangling link", [&](const std::string& p) { fs::create_symlink(root_ / "nowhere", p); }, ""},
      {"directory", [](const std::string& p) { fs::create_directory(p); }, ""},
      {"other owner", [](const std::string& p) { std::ofstream(p) << ""; ASSERT_EQ(::chown(p.c_str(), 1000, 1000), 0); },
       "[root-update] update lock is not a root-owned regular file"},
      {"named pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "[root-update] update lock is not a root-owned regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qmz_common::log::CaptureLog log("trace");
    // Removes a link itself and not what it points to, hence the separate removal of `target`.
    fs::remove_all(steps_.lock_path);
    fs::remove_all(target);
    calls_.clear();
    c.make(steps_.lock_path);
    const auto result = auto_update_pass(steps_);
    EXPECT_EQ(result.outcome, PassOutcome::Error);
    if (*c.error) EXPECT_EQ(result.error, c.error);
    else EXPECT_FALSE(result.error.empty());
    EXPECT_EQ(calls_, std::vector<std::string>{"sessions"});
    EXPECT_EQ(log.sink->matching("ERROR libvantorel::updater [root-update] Update check failed: " + result.error).size(), 1u);
  }
  // A link's target is left as it was.
  fs::remove_all(steps_.lock_path);
  // Runs a pass with a link to an ordinary 0644 file as the lock. Had the pass followed the link,
  // its tightening of the lock's mode to 0600 would show on the target.
  std::ofstream(target) << "";
  fs::permissions(target, fs::perms(0644));
  fs::create_symlink(target, steps_.lock_path);
  auto_update_pass(steps_);
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0644));
}

TEST_F(AutoUpdateTest, TheLockIsCreatedPrivateAndReleasedBeforeTheWait) {
  ::umask(022);
  // With the option off, a pass ends right after taking the lock, which gives the 86400 s waits
  // below.
  option_ = "N";
  // The lock file exists beforehand with mode 0666, so 0600 at the end shows that a pass tightens
  // an existing file as well, not merely one it creates.
  std::ofstream(steps_.lock_path) << "";
  fs::permissions(steps_.lock_path, fs::perms(0666));
  run_loop(3);
  EXPECT_EQ(fs::status(steps_.lock_path).permissions(), fs::perms(0600));
  EXPECT_EQ(sleeps_, (std::vector<nanoseconds>{30s, 86400s, 86400s}));
  EXPECT_TRUE(lock_free_in_waits_);
}

TEST_F(AutoUpdateTest, ALockHeldByAnotherProcessIsAnErrorPassAndWaits1800s) {
  // The child writes to `ready` once it holds the lock. It then blocks on `done` until the parent
  // closes the write end, and for that end-of-file to arrive the child must close its own copy of
  // that end first.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  // A separate process stands in for a second updater. It leaves through `_exit`, so it runs
  // neither the test framework's remaining code nor the fixture's clean-up, which would delete the
  // parent's directory.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(done[1]);
    const int fd = ::open(steps_.lock_path.c_str(), O_RDWR | O_CREAT, 0600);
    char c = ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char c = 0;
  // Blocks until the child has reported, so the loop cannot start before the lock is taken.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  run_loop(2);
  ::close(done[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  // A held lock counts as an error and waits 1800 s, not the 600 s of a busy session.
  // `lock_free_in_waits_` is not checked here, because the child holds the lock throughout.
  EXPECT_EQ(sleeps_, (std::vector<nanoseconds>{30s, 1800s}));
  EXPECT_EQ(log_.sink->matching("ERROR libvantorel::updater [root-update] Update check failed: [root-update] another "
                                "update is already running")
                .size(),
            1u);
  EXPECT_EQ(calls_, std::vector<std::string>{"sessions"});
}

TEST_F(AutoUpdateTest, ASuccessfulPassDownloadsIntoAPrivateDirectoryAndLaunches) {
  run_loop(2);
  EXPECT_EQ(sleeps_, (std::vector<nanoseconds>{30s, 1800s}));
  const std::string tmpl = steps_.temp_dir + "/.vantoreldownload-XXXXXX";
  // Fixes the order of the whole pass. The address is checked before a directory is made, and
  // sessions are asked about again between download and install, since one may have begun in the
  // meantime.
  EXPECT_EQ(calls_, (std::vector<std::string>{
                        "sessions", "option", "check", "fetch " + std::string(kReleaseUrl) + " macos/aarch64/dmg",
                        "allow " + std::string(kImageUrl), "run /usr/bin/mktemp -d " + tmpl,
                        "download " + std::string(kImageUrl) + " 42 ab12", "sessions", "install 1.6.0"}));
  EXPECT_TRUE(dest_.starts_with(steps_.temp_dir + "/.vantoreldownload-")) << dest_;
  EXPECT_TRUE(dest_.ends_with("/Vantorel.dmg")) << dest_;
  // The directory goes away after a successful launch too, not just after failures.
  EXPECT_TRUE(download_dirs().empty());
  const auto info = log_.sink->matching("INFO libvantorel::updater [root-update] ");
  EXPECT_EQ(log_.sink->matching("[root-update] New version: 1.6.0, downloading from " + std::string(kImageUrl)).size(), 1u);
  EXPECT_EQ(log_.sink->matching("[root-update] Downloaded and verified at " + dest_).size(), 1u);
  EXPECT_TRUE(log_.sink->matching("ERROR").empty());
  EXPECT_TRUE(lock_free_in_waits_);
}

TEST_F(AutoUpdateTest, NoNewerReleaseIsNothingToDo) {
  release_url_.clear();
  EXPECT_EQ(auto_update_pass(steps_).outcome, PassOutcome::Nothing);
  EXPECT_EQ(calls_, (std::vector<std::string>{"sessions", "option", "check"}));
  EXPECT_EQ(log_.sink->matching("INFO libvantorel::updater [root-update] No update available.").size(), 1u);
}

// Makes one step fail per case and checks that the pass stops there, logs a single error and
// leaves neither lock nor download directory behind.
TEST_F(AutoUpdateTest, EveryFailingStepEndsThePassWithItsErrorAndNoDownloadDirectoryStays) {
  using Output = qmz_common::Result<port::CommandOutput>;
  auto output = [](int code, std::string out, std::string err) {
    return [=](const std::vector<std::string>&) -> Output {
      return port::CommandOutput{port::ExitStatus{true, code}, out, err};
    };
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
    // A prefix of the last recorded call, as the recorded text also carries arguments.
    const char* last_call;
  };
  // The mktemp cases show the trimming: the error text loses its leading blanks and line break,
  // and an output of " \n" becomes empty and is refused although the exit code is 0.
  const Case cases[] = {
      {"version check", [&] { check_error_ = "connection refused"; },
       "[root-update] Failed to check for software update: connection refused", "check"},
      {"metadata", [&] { fetch_error_ = "invalid update metadata signature"; }, "invalid update metadata signature",
       "fetch"},
      {"allow-list", [&] { allowed_ = false; }, "[root-update] URL failed allowlist check: " + std::string(kImageUrl),
       "allow"},
      {"mktemp cannot start",
       [&] { mktemp_ = [](const std::vector<std::string>&) -> Output { return qmz_common::fail("/usr/bin/mktemp: No such file or directory"); }; },
       "/usr/bin/mktemp: No such file or directory", "run"},
      {"mktemp fails", [&] { mktemp_ = output(1, "", "  mktemp: failed to create directory\n"); },
       "[root-update] Failed to create private download directory: mktemp: failed to create directory", "run"},
      {"mktemp output not UTF-8", [&] { mktemp_ = output(0, "/tmp/\xff\n", ""); },
       "[root-update] mktemp output error: invalid utf-8 sequence", "run"},
      {"mktemp output empty", [&] { mktemp_ = output(0, " \n", ""); },
       "[root-update] mktemp returned an empty download directory", "run"},
      {"download", [&] { download_error_ = "Update SHA-256 mismatch"; }, "Update SHA-256 mismatch", "download"},
      {"busy after download", [&] { busy_after_download_ = true; },
       "[root-update] Active session started during download, deferring update.", "sessions"},
      {"installer", [&] { install_error_ = "[root-update] candidate bundle identifier mismatch"; },
       "[root-update] candidate bundle identifier mismatch", "install"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qmz_common::log::CaptureLog log("trace");
    calls_.clear();
    // Undoes the previous case, so each one starts with all steps succeeding; `arrange` must
    // therefore run after these lines.
    check_error_ = fetch_error_ = download_error_ = install_error_ = "";
    allowed_ = true;
    busy_after_download_ = false;
    mktemp_ = nullptr;
    c.arrange();
    const auto result = auto_update_pass(steps_);
    EXPECT_EQ(result.outcome, PassOutcome::Error);
    EXPECT_EQ(result.error, c.error);
    ASSERT_FALSE(calls_.empty());
    EXPECT_TRUE(calls_.back().starts_with(c.last_call)) << calls_.back();
    EXPECT_EQ(log.sink->matching("ERROR libvantorel::updater [root-update] Update check failed: " + c.error).size(), 1u);
    EXPECT_EQ(log.sink->matching("ERROR").size(), 1u);
    // Matters most from the download case on, where the real mktemp has already created a
    // directory that the pass must remove.
    EXPECT_TRUE(download_dirs().empty());
    EXPECT_TRUE(lock_is_free(steps_.lock_path));
  }
}

// Each entry to be kept misses a condition: name, mode, owner, age or being a real directory. The
// sticky one has 01700, which shows that the mode must equal 0700 and not merely include it.
TEST_F(AutoUpdateTest, TheSweepRemovesOnlyOldPrivateRootDirectoriesOfOurNames) {
  struct Entry {
    const char* name;
    std::function<void(const fs::path&)> make;
    // Negative for a time in the future, which must not count as old.
    std::chrono::system_clock::duration age;
    bool removed;
  };
  // The directories are not empty, so the sweep has to remove them recursively.
  auto dir = [](mode_t mode, uid_t owner = 0) {
    return [=](const fs::path& p) {
      fs::create_directories(p / "inside");
      std::ofstream(p / "inside" / "file") << "x";
      ASSERT_EQ(::chmod(p.c_str(), mode), 0);
      ASSERT_EQ(::chown(p.c_str(), owner, owner), 0);
    };
  };
  const fs::path elsewhere = root_ / "elsewhere";
  const Entry entries[] = {
      {".vantoreldownload-abc", dir(0700), 40min, true},
      {".vantorelupdate-root-a1B2c3", dir(0700), 31min, true},
      {".vantoreldownload-wide", dir(0755), 40min, false},
      {".vantoreldownload-sticky", dir(01700), 40min, false},
      {".vantoreldownload-user", dir(0700, 1000), 40min, false},
      {".vantoreldownload-young", dir(0700), 10min, false},
      {".vantoreldownload-future", dir(0700), -10min, false},
      {"vantoreldownload-nodot", dir(0700), 40min, false},
      {".vantorelmount-abc", dir(0700), 40min, false},
      {".vantoreldownload-file", [](const fs::path& p) { std::ofstream(p) << "x"; ::chmod(p.c_str(), 0700); }, 40min,
       false},
      {".vantoreldownload-link",
       [&](const fs::path& p) {
         // The target would itself pass the checks on mode, owner and age, so a sweep that
         // followed the link would accept it.
         dir(0700)(elsewhere);
         set_mtime(elsewhere.string(), now_ - 40min);
         fs::create_symlink(elsewhere, p);
       },
       40min, false},
  };
  for (const Entry& e : entries) {
    const fs::path p = fs::path(steps_.temp_dir) / e.name;
    e.make(p);
    // Set last, because filling a directory changes its time. Not following links makes the link
    // itself 40 minutes old, so its survival cannot be put down to youth.
    set_mtime(p.string(), now_ - e.age, false);
  }
  sweep_stale_temp_dirs(steps_);
  for (const Entry& e : entries) {
    // Looks at the entry itself; a check that followed links would report on the link's target.
    EXPECT_EQ(!fs::exists(fs::symlink_status(fs::path(steps_.temp_dir) / e.name)), e.removed) << e.name;
  }
  // The contents behind the link must survive too.
  EXPECT_TRUE(fs::exists(elsewhere / "inside" / "file"));
  EXPECT_TRUE(log_.sink->matching("WARN").empty());
}

TEST_F(AutoUpdateTest, TheSweepRunsInAnEnabledPassAndSkipsAMissingDirectory) {
  const fs::path old = fs::path(steps_.temp_dir) / ".vantorelupdate-root-zzzzzz";
  fs::create_directory(old);
  ::chmod(old.c_str(), 0700);
  set_mtime(old.string(), now_ - 1h);
  // With no newer release the pass ends as `Nothing`, yet the old directory must be gone: the
  // sweep does not depend on a download.
  release_url_.clear();
  auto_update_pass(steps_);
  EXPECT_FALSE(fs::exists(old));
  // An absent directory must not turn the pass into an error.
  steps_.temp_dir = (root_ / "missing").string();
  EXPECT_EQ(auto_update_pass(steps_).outcome, PassOutcome::Nothing);
}

// Has to exist although it does nothing: by default SIGALRM ends the process, and an ignored
// signal would not interrupt a sleep.
void on_alarm(int) {}

TEST(SleepWhole, ResumesAfterASignal) {
  struct sigaction action {};
  action.sa_handler = on_alarm;  // no SA_RESTART: the sleep is interrupted
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGALRM, &action, &old), 0);
  struct itimerval timer {};
  // Fires after 50 ms and then every 50 ms, so the 300 ms sleep is interrupted several times. A
  // sleep that began again in full after each signal would never finish.
  timer.it_value.tv_usec = 50000;
  timer.it_interval.tv_usec = 50000;
  ASSERT_EQ(::setitimer(ITIMER_REAL, &timer, nullptr), 0);
  const auto start = std::chrono::steady_clock::now();
  sleep_whole(300ms);
  const auto slept = std::chrono::steady_clock::now() - start;
  // A zeroed timer disarms the alarm. This comes before the old handler is restored, since a late
  // signal would otherwise meet the default action and end the test run.
  timer = {};
  ::setitimer(ITIMER_REAL, &timer, nullptr);
  ::sigaction(SIGALRM, &old, nullptr);
  EXPECT_GE(slept, 300ms);
  // Leaves ample slack for a loaded machine and still catches gross oversleeping.
  EXPECT_LT(slept, 3s);
}

}  // namespace
}  // namespace libvantorel::updater
