/*
 * Checks peer admission with real sockets and child processes, and the two path rules with real
 * files. The socket tests take the process's effective user id down and back, so the run must
 * start as root, and the executable paths come from /proc, so it needs Linux. Refusals are read
 * back through a capturing log, whose lines must match in full. The path tests work in a temporary
 * tree and under a changed application name, which their fixture restores.
 */
#include "src/ipc/auth/ipc_auth.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "libs/port/console/console.h"
#include "libs/port/socket/socket.h"
#include "libs/qmz_common/src/config/app_name.h"
#include "libs/qmz_common/src/log/capture_sink.h"
#include "libs/qmz_common/src/log/optional_field.h"

extern char** environ;

namespace libvantorel::ipc {
namespace {

namespace fs = std::filesystem;
using qmz_common::log::optional_field;

// Resolved to the canonical form because that is how the refusal record prints current_exe.
std::string own_executable() { return fs::canonical("/proc/self/exe").string(); }

// Both ends of a pair carry the credentials of whoever made it.
std::array<port::UniqueFd, 2> pair_made_as(uid_t euid) {
  // The effective id is lowered for this one call only. Going back to 0 works because the real or
  // saved id is still 0, and every later step of the tests relies on being root again.
  EXPECT_EQ(::seteuid(euid), 0);
  auto pair = port::unix_stream_pair();
  EXPECT_EQ(::seteuid(0), 0);
  return std::move(*pair);
}

// The user rule and the executable rule both hold here: the pair is made by root and the peer
// process is the test itself.
TEST(AuthorizeIpcPeer, RootRunningOurExecutableOnEveryScopedChannel) {
  for (const char* postfix : {"_service", "_uinput_", "_uinput_7"}) {
    SCOPED_TRACE(postfix);
    auto pair = pair_made_as(0);
    EXPECT_TRUE(authorize_ipc_peer(pair[0].get(), postfix));
  }
}

// Three refusals in quick succession must leave one record, the first.
TEST(AuthorizeIpcPeer, OtherUsersAreRefusedWithAThrottledRecord) {
  const auto console = port::console_owner();
  // The console user would be admitted, so the stranger has to be somebody else: 4321 normally,
  // also when there is no console owner, and 4322 when the console owner is 4321.
  const uid_t stranger = console == 4321u ? 4322 : 4321;
  qmz_common::log::CaptureLog log;
  for (int i = 0; i < 3; ++i) {
    auto pair = pair_made_as(stranger);
    EXPECT_FALSE(authorize_ipc_peer(pair[0].get(), "_service"));
  }
  // Refused as well, and it adds nothing to the single line expected below.
  EXPECT_FALSE(authorize_ipc_peer(-1, "_uinput_1"));  // credentials unreadable
  const auto lines = log.sink->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "WARN libvantorel::ipc::ipc_auth Rejected unauthorized connection on protected "
            "service-scoped IPC channel: postfix=_service, peer_uid=Some(" +
                std::to_string(stranger) + "), active_uid=" + optional_field(console));
}

// The peer's executable path is the peer's choice: a line feed in it stays inside the
// record.
TEST(AuthorizeIpcPeer, ForeignExecutableIsRefused) {
  // A writable array, since mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/vantorel-ipc-auth-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string path = dir + "/s";
  // The line feed sits in a directory name, so the copy keeps a plain file name and still runs as
  // an ordinary interpreter.
  const fs::path odd = fs::path(dir) / "py\nERROR forged" / "python3";
  fs::create_directory(odd.parent_path());
  fs::copy_file("/usr/bin/python3", odd);
  auto listener = port::unix_stream_socket();
  ASSERT_TRUE(port::bind_unix(listener->get(), path));
  ASSERT_TRUE(port::listen_on(listener->get(), 4));
  // The child connects and then sleeps, so that its process, and with it the link to its
  // executable, still exists while the peer is checked. It runs as root like the test, so the user
  // rule passes and the refusal can only come from the executable.
  const std::string script =
      "import socket,time\ns=socket.socket(socket.AF_UNIX)\ns.connect('" + path + "')\ntime.sleep(30)\n";
  // The path that is started and the path the record must show. They differ by link resolution in
  // the first case and by the escaped line feed in the second.
  struct Case {
    std::string executable;
    std::string in_record;
  } cases[] = {
      {"/usr/bin/python3", fs::canonical("/usr/bin/python3").string()},
      {odd.string(), dir + "/py\\u{a}ERROR forged/python3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable);
    const char* argv[] = {c.executable.c_str(), "-c", script.c_str(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    port::UniqueFd accepted;
    // Polls for at most 500 times 10 ms, about 5 seconds, which leaves the interpreter time to
    // start.
    for (int i = 0; i < 500 && !accepted; ++i) {
      if (auto a = port::accept_connection(listener->get())) accepted = std::move(*a);
      else ::usleep(10000);
    }
    ASSERT_TRUE(accepted);

    // Capturing starts after the accept, so the one line counted below belongs to the check.
    qmz_common::log::CaptureLog log;
    EXPECT_FALSE(authorize_ipc_peer(accepted.get(), "_service"));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const auto lines = log.sink->lines();
    // One line also for the odd path: an unescaped line feed would have let the text after it pass
    // for a record of its own.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              fmt::format("WARN libvantorel::ipc::ipc_auth Rejected unauthorized connection on "
                          "protected service-scoped IPC channel due to executable mismatch: "
                          "postfix=_service, peer_pid=Some({0}), err=Peer executable path mismatch "
                          "on ipc channel '_service': peer_pid={0}, peer_exe='{1}', current_exe='{2}'",
                          child, c.in_record, own_executable()));
  }
  fs::remove_all(dir);
}

// The channel name goes into the message, and a missing pid is an error rather than a pass.
// 0x3ffffff0 is 1073741808, far above the largest pid Linux hands out (4194304), so no process can
// have it.
TEST(VerifyPeerExecutable, Errors) {
  EXPECT_TRUE(verify_peer_executable(::getpid(), "_uinput_x"));
  EXPECT_EQ(verify_peer_executable(std::nullopt, "_service").error().message(),
            "Failed to resolve peer pid on ipc channel '_service'");
  EXPECT_EQ(peer_executable_path(0x3ffffff0).error().message(),
            "Failed to query peer process path from pid 1073741808");
}

// Gives each test a fresh directory with two subdirectories and a link to one of them. The
// application name is state of the whole process, so it is saved first and put back afterwards;
// the mixed-case value lets the tests tell exact from case-blind matching.
class SiblingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = qmz_common::config::app_name();
    qmz_common::config::APP_NAME().set("q8Molk");
    char tmpl[] = "/tmp/vantorel-ipc-auth-XXXXXX";
    dir = ::mkdtemp(tmpl);
    fs::create_directories(dir + "/bundle");
    fs::create_directories(dir + "/elsewhere");
    fs::create_directory_symlink(dir + "/bundle", dir + "/bundle-link");
  }
  void TearDown() override {
    fs::remove_all(dir);
    qmz_common::config::APP_NAME().set(saved);
  }
  std::string saved, dir;
};

// Both names must fit and both directories must be one. The last case shows that only ASCII
// letters are folded, and an accented letter is no match for a plain one.
TEST_F(SiblingTest, NameRule) {
  struct Case {
    const char* peer;
    const char* own;
    bool sibling;
  } cases[] = {
      {"bundle/q8Molk", "bundle/service", true},
      {"bundle/SERVICE", "bundle/service", true},
      {"bundle/Q8MOLK", "bundle/q8molk", true},
      {"bundle-link/q8Molk", "bundle/service", true},  // one directory by two names
      {"elsewhere/service", "bundle/service", false},
      {"bundle/q8Molk-helper", "bundle/service", false},
      {"bundle/q8Molk", "bundle/vantorel-dev", false},  // our own name must fit too
      {"bundle/servicé", "bundle/service", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.peer) + " / " + c.own);
    EXPECT_EQ(is_sibling_product_executable(dir + "/" + c.peer, dir + "/" + c.own), c.sibling);
  }
  // The parent of "/" is "/" itself, so the directories agree here and the empty file name has to
  // decide.
  EXPECT_FALSE(is_sibling_product_executable("/", "/service"));
}

// The first pair does not exist on disk, so only the comparison by components can match it:
// doubled separators, an inner "." and a trailing separator do not count. A leading "." does
// count, as the last line shows. A missing file is simply a different file, not an error.
TEST_F(SiblingTest, SameFile) {
  std::ofstream(dir + "/bundle/a") << "a";
  std::ofstream(dir + "/bundle/b") << "b";
  fs::create_symlink(dir + "/bundle/a", dir + "/elsewhere/link-to-a");
  EXPECT_TRUE(is_same_file("/no/such//dir/./x/", "/no/such/dir/x"));
  EXPECT_TRUE(is_same_file(dir + "/elsewhere/link-to-a", dir + "/bundle/a"));
  EXPECT_TRUE(is_same_file(dir + "/bundle-link/a", dir + "/bundle/a"));
  EXPECT_FALSE(is_same_file(dir + "/bundle/a", dir + "/bundle/b"));
  EXPECT_FALSE(is_same_file(dir + "/bundle/a", dir + "/bundle/missing"));
  EXPECT_FALSE(is_same_file("./x", "x"));
}

}  // namespace
}  // namespace libvantorel::ipc
