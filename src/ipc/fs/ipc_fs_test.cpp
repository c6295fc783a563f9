/*
 * Runs the IPC file-system helpers against real files in a fresh directory under /tmp and checks
 * what they leave behind. A test builds a starting state with plain system calls or
 * std::filesystem, calls a helper, then looks at the result through lstat, the returned error text
 * or the captured log lines. Several cases give files to uid 1234 and expect uid 0 as the rightful
 * owner, so the suite has to run as root. The fixture sets the umask and the directory before a
 * test, then restores the one and deletes the other.
 */
#include "src/ipc/fs/ipc_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "libs/port/fs/fs.h"
#include "libs/port/socket/socket.h"
#include "libs/qmz_common/src/log/capture_sink.h"

namespace libvantorel::ipc {
namespace {

namespace fs = std::filesystem;

class IpcFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed umask makes the modes of newly created files predictable: a directory asked for with
    // 0777 comes out as 0777 & ~022 = 0755, the value DirectoryIsRefused expects of an untouched
    // directory.
    old_umask = ::umask(022);
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vantorel-ipc-fs-XXXXXX";
    root = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    fs::remove_all(root);
    ::umask(old_umask);
  }
  // Uses lstat, so a symbolic link is reported as itself. A failed call marks the test as failed
  // and hands back a zeroed struct.
  struct stat stat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
  }
  void write_file(const std::string& path, std::string_view text) {
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before the next call reads it. Opening truncates, so a test can write the same path again
    // with other content.
    std::ofstream(path, std::ios::binary) << text;
  }
  // Binding creates the socket's node in the file system, and closing the descriptor does not
  // remove it, which is how a stale socket comes about. A failed ASSERT here leaves this helper
  // but not the calling test.
  void make_socket_file(const std::string& path) {
    auto fd = port::unix_stream_socket();
    ASSERT_TRUE(fd);
    ASSERT_TRUE(port::bind_unix(fd->get(), path));
  }
  mode_t old_umask = 0;
  std::string root;
};

TEST_F(IpcFsTest, SplitsTheSocketPath) {
  EXPECT_EQ(split_ipc_path("/tmp/a-service/ipc_service")->parent, "/tmp/a-service");
  EXPECT_EQ(split_ipc_path("/tmp/a-service/ipc_service")->name, "ipc_service");
  // A socket directly below the root keeps "/" as its parent instead of an empty string.
  EXPECT_EQ(split_ipc_path("/ipc")->parent, "/");
  EXPECT_EQ(split_ipc_path("ipc").error().message(), "invalid ipc path: ipc");
  // Nothing follows the last "/", so the name would be empty; this is refused with the same text
  // as a path without a slash.
  EXPECT_EQ(split_ipc_path("/tmp/").error().message(), "invalid ipc path: /tmp/");
}

TEST_F(IpcFsTest, DirectoryIsCreatedOrCorrected) {
  struct Case {
    const char* name;
    const char* postfix;
    int existing_mode;  // -1: the directory does not exist yet
    uid_t existing_owner;
    mode_t want_mode;
    // Creating a directory does not count as a correction: the two "missing" cases expect false,
    // while a changed mode or owner gives true.
    bool want_corrected;
  } cases[] = {
      {"missing service dir", "_service", -1, 0, 0711, false},
      {"missing user dir", "", -1, 0, 0700, false},
      {"right mode and owner", "_service", 0711, 0, 0711, false},
      {"too open", "_service", 0755, 0, 0711, true},
      {"extra set-user-id bit", "_uinput_1", 04711, 0, 0711, true},
      {"sticky user dir", "_x", 01700, 0, 0700, true},
      {"service dir of another user", "_service", 0711, 1234, 0711, true},
      {"service dir of another user, wrong mode", "_service", 0777, 1234, 0711, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pointer difference gives the index of the case, 0 for the first, as the directory's
    // name. It depends on the loop variable being a reference into the array.
    const std::string dir = root + "/" + std::to_string(&c - cases);
    if (c.existing_mode >= 0) {
      ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
      // mkdir filters its mode through the umask, so the exact bits, such as 04711 or 01700, are
      // set in a separate call.
      ASSERT_EQ(::chmod(dir.c_str(), static_cast<mode_t>(c.existing_mode)), 0);
      ASSERT_EQ(::chown(dir.c_str(), c.existing_owner, 0), 0);
    }
    auto corrected = harden_ipc_dir(dir, c.postfix);
    ASSERT_TRUE(corrected) << corrected.error().message();
    EXPECT_EQ(*corrected, c.want_corrected);
    const auto st = stat_of(dir);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 07777 keeps the set-id and sticky bits in view; with 0777 the 04711 and 01700 cases
    // would pass even if the extra bit had survived.
    EXPECT_EQ(st.st_mode & 07777, c.want_mode);
    EXPECT_EQ(st.st_uid, 0u);
  }
}

// The cases fail at different steps. A link or a plain file is stopped by the no-follow open, a
// missing grandparent by mkdir, which makes a single level, and a foreign owner by the owner
// check. A path below a plain file is reported by the open, not by mkdir.
TEST_F(IpcFsTest, DirectoryIsRefused) {
  const std::string file = root + "/file", link = root + "/link", real = root + "/real";
  const std::string foreign = root + "/foreign";
  write_file(file, "x");
  fs::create_directory(real);
  fs::create_symlink(real, link);
  fs::create_directory(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), 1234, 0), 0);
  struct Case {
    std::string dir;
    const char* postfix;
    std::string error_start;
  } cases[] = {
      {link, "_service", "failed to open ipc parent dir (no-follow): postfix=_service, parent=" + link + ", err="},
      {file, "_service", "failed to open ipc parent dir (no-follow): postfix=_service, parent=" + file + ", err="},
      {root + "/missing/deeper", "_service", "failed to mkdir ipc parent dir: postfix=_service, parent=" + root + "/missing/deeper, err="},
      {file + "/below", "", "failed to open ipc parent dir (no-follow): postfix=, parent=" + file + "/below, err=Not a directory"},
      // Only service-scoped directories are taken over.
      {foreign, "_user", "unsafe ipc parent owner, postfix=_user, expected uid 0, got 1234: " + foreign},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    auto r = harden_ipc_dir(c.dir, c.postfix);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.error_start)) << r.error().message();
  }
  // The refusal must come before a change: the foreign directory still belongs to uid 1234.
  EXPECT_EQ(stat_of(foreign).st_uid, 1234u);
  EXPECT_EQ(stat_of(real).st_mode & 07777, 0755u);  // a link's target is never touched
}

// Root can normally change the owner of a directory, so the immutable flag is used to make that
// chown fail.
TEST_F(IpcFsTest, FailedTakeOverIsLoggedAndRefused) {
  const std::string dir = root + "/immutable";
  fs::create_directory(dir);
  ASSERT_EQ(::chown(dir.c_str(), 1234, 0), 0);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  int flags = FS_IMMUTABLE_FL;
  if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
    ::close(fd);
    GTEST_SKIP() << "the file system cannot make a directory immutable";
  }
  qmz_common::log::CaptureLog log;
  auto r = harden_ipc_dir(dir, "_service");
  // The flag is cleared before the first assertion, because a failed ASSERT returns at once and
  // TearDown could not delete an immutable directory.
  flags = 0;
  ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  ::close(fd);
  ASSERT_FALSE(r);
  // The caller sees the owner mismatch, still with the old uid 1234; the failed chown itself
  // appears just in the warning checked below.
  EXPECT_EQ(r.error().message(),
            "unsafe ipc parent owner, postfix=_service, expected uid 0, got 1234: " + dir);
  const auto warned = log.sink->matching("Failed to chown ipc parent dir");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_TRUE(warned[0].starts_with("WARN libvantorel::ipc::ipc_fs Failed to chown ipc parent dir, parent=" +
                                    dir + ", postfix=_service, expected_uid=0, rc=-1, err="))
      << warned[0];
}

TEST_F(IpcFsTest, ScrubRemovesEntriesThemselves) {
  const std::string target = root + "/target";
  write_file(target, "keep");
  fs::create_symlink(target, root + "/link");
  fs::create_directory(root + "/empty");
  fs::create_directory(root + "/full");
  write_file(root + "/full/x", "x");
  make_socket_file(root + "/sock");
  write_file(root + "/plain", "x");
  auto dir = port::open_directory_nofollow(root);
  ASSERT_TRUE(dir);
  // "missing" stands for an entry that does not exist, which counts as success like a removal.
  for (const char* gone : {"link", "empty", "sock", "plain", "missing"}) {
    SCOPED_TRACE(gone);
    EXPECT_TRUE(scrub_ipc_dir(dir->get(), root, gone));
    // symlink_status looks at the entry itself. A plain exists() on the path would follow a link
    // and so judge its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/" + gone)));
  }
  // The link was removed and the file it pointed to was left alone.
  EXPECT_TRUE(fs::exists(target));

  // Removal is not recursive, so a directory that still holds a file is an error.
  auto full = scrub_ipc_dir(dir->get(), root, "full");
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().message().starts_with(
      "failed to remove preexisting ipc parent dir entry by fd: parent=" + root + ", entry=full, err="));
  // A name with a slash would reach past the direct entries of the open directory, so it is
  // refused even though full/x exists.
  EXPECT_EQ(scrub_ipc_dir(dir->get(), root, "full/x").error().message(),
            "invalid ipc parent entry name (contains '/'): parent=" + root + ", entry=full/x");
  // The explicit length 3 keeps the NUL inside the string; without it the name would end after
  // "a". The reported position 1 is the index of the NUL.
  EXPECT_EQ(scrub_ipc_dir(dir->get(), root, std::string("a\0b", 3)).error().message(),
            "invalid ipc parent entry name: parent=" + root + ", entry=" + std::string("a\0b", 3) +
                ", err=nul byte found in provided data at position: 1");
}

// Contrasts the two cleanups: the stale one takes the socket and leaves the pid file, the scrub
// after a correction takes both, and "other" survives the two of them.
TEST_F(IpcFsTest, StaleSocketAndCorrectedScrub) {
  const std::string dir = root + "/d";
  fs::create_directory(dir);
  make_socket_file(dir + "/ipc_service");
  write_file(dir + "/ipc_service.pid", "1");
  write_file(dir + "/other", "x");

  qmz_common::log::CaptureLog log;
  remove_stale_ipc_socket(dir + "/ipc_service", "_service");
  EXPECT_FALSE(fs::exists(dir + "/ipc_service"));
  EXPECT_TRUE(fs::exists(dir + "/ipc_service.pid"));
  // Nothing to remove, and an unusable directory: at most a debug line.
  remove_stale_ipc_socket(root + "/missing/ipc_service", "_service");
  write_file(root + "/file", "x");
  remove_stale_ipc_socket(root + "/file/ipc_service", "_service");
  const auto lines = log.sink->lines();
  // Three calls were made under this log. Removing a real socket and finding no parent directory
  // are silent, so the one line belongs to the parent that is a plain file.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(
      "DEBUG libvantorel::ipc::ipc_fs Failed to remove stale ipc socket via secure parent fd: "
      "postfix=_service, err=failed to open ipc parent dir for stale socket cleanup (no-follow): path=" +
      root + "/file/ipc_service, parent=" + root + "/file, err="))
      << lines[0];

  make_socket_file(dir + "/ipc_service");
  ASSERT_TRUE(scrub_corrected_ipc_dir(dir, "_service"));
  EXPECT_FALSE(fs::exists(dir + "/ipc_service"));
  EXPECT_FALSE(fs::exists(dir + "/ipc_service.pid"));
  EXPECT_TRUE(fs::exists(dir + "/other"));
  // The same unusable parent is returned as an error here, where the stale cleanup merely logs it.
  EXPECT_TRUE(scrub_corrected_ipc_dir(root + "/file", "_service")
                  .error()
                  .message()
                  .starts_with("failed to open ipc parent dir for scrub (no-follow): postfix=_service, parent="));
}

// The limits are those of 32 bits: 4294967295 is accepted and 4294967296, one more, is not. White
// space includes Unicode characters such as U+00A0 and U+3000, while a stray 0xff byte spoils the
// content.
TEST_F(IpcFsTest, PidFileContents) {
  struct Case {
    // Some literals are written in two pieces because a hex escape takes in as many hex digits as
    // follow: "\xff1" would be read as one escape.
    std::string content;
    std::optional<std::uint32_t> pid;
  } cases[] = {
      {" +123\n", 123},
      {"\t42\r\n", 42},
      {"\u00a0\u3000" "77\u2029", 77},
      {"0", 0},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"-5", std::nullopt},
      {"abc", std::nullopt},
      {"12 3", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"\xff" "1", std::nullopt},
      {std::string(70, '1'), std::nullopt},  // only 64 bytes are read: too large
      {"5" + std::string(63, ' ') + "x", 5},   // the x lies beyond the first read
  };
  const std::string path = root + "/p.pid";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(path, c.content);
    EXPECT_EQ(read_ipc_pid_file(path), c.pid);
  }
  fs::remove(path);
  EXPECT_EQ(read_ipc_pid_file(path), std::nullopt);
  // The target holds a valid id, so an empty result can come just from refusing the link.
  write_file(root + "/target.pid", "9");
  fs::create_symlink(root + "/target.pid", path);
  EXPECT_EQ(read_ipc_pid_file(path), std::nullopt);
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_EQ(read_ipc_pid_file(path), std::nullopt);
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(read_ipc_pid_file(path), std::nullopt);  // and does not wait for a writer
}

TEST_F(IpcFsTest, PidFileIsRewrittenInPlace) {
  const std::string path = root + "/ipc_x.pid";
  // The old text is longer than a process id, so a write without truncation would leave its tail
  // behind and fail the comparison.
  write_file(path, "99999999999 old and long");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  const auto inode = stat_of(path).st_ino;
  ASSERT_TRUE(write_pid_file(path));
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::to_string(::getpid()));
  EXPECT_EQ(stat_of(path).st_mode & 07777, 0600u);
  // An unchanged inode shows that the existing file was rewritten and not replaced by a new one
  // under the same name.
  EXPECT_EQ(stat_of(path).st_ino, inode);

  fs::remove(path);
  ASSERT_TRUE(write_pid_file(path));
  EXPECT_EQ(stat_of(path).st_mode & 07777, 0600u);
}

TEST_F(IpcFsTest, PidFileRefusals) {
  const std::string path = root + "/p.pid";
  write_file(root + "/target", "x");
  // Captures path by reference and tries the same name again after the test has put another kind
  // of entry there. Its ASSERT ends the lambda, not the test.
  auto expect_error = [&](const std::string& want_start) {
    auto r = write_pid_file(path);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(want_start)) << r.error().message();
  };
  fs::create_directory(path);
  expect_error("failed to open pid file with no-follow '" + path + "': ");
  fs::remove(path);
  fs::create_symlink(root + "/target", path);
  expect_error("failed to open pid file with no-follow '" + path + "': ");
  // The target still has its single byte, so nothing was written or truncated through the link.
  EXPECT_EQ(fs::file_size(root + "/target"), 1u);
  fs::remove(path);
  write_file(path, "1");
  ASSERT_EQ(::chown(path.c_str(), 1234, 0), 0);
  // Root can open this file, so the refusal comes from comparing the owner after the open.
  expect_error("pid file owner mismatch: expected uid 0, got 1234 for '" + path + "'");
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // A non-blocking open of a FIFO for writing fails at once when no reader has it open, where a
  // blocking one would hang the test.
  expect_error("failed to open pid file with no-follow '" + path + "': ");  // no reader
  EXPECT_EQ(write_pid_file(root + std::string("/a\0b", 4)).error().message(),
            "invalid pid file path '" + root + std::string("/a\0b", 4) +
                "': file name contained an unexpected NUL byte");

  qmz_common::log::CaptureLog log;
  // The path is still the FIFO from above, so the open fails again. This variant returns nothing,
  // and the log line is the sole trace of the failure.
  write_ipc_pid_file(path, "_service");
  const auto lines = log.sink->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("WARN libvantorel::ipc::ipc_fs Failed to write pid file for postfix "
                                   "'_service', path='" + path + "', err=failed to open pid file"))
      << lines[0];
}

}  // namespace
}  // namespace libvantorel::ipc
