/*
 * Exercises listener setup, the liveness probe and the error return of run_ipc_server against real
 * sockets in the file system. The fixture gives each test process its own application name, from
 * which the socket paths follow.
 */
#include "src/ipc/server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "libs/qmz_common/src/config/app_name.h"
#include "libs/qmz_common/src/config/paths.h"

namespace libvantorel::ipc {
namespace {

namespace config = qmz_common::config;
using namespace std::chrono_literals;

// Paths of their own: the application name decides them.
class ServerTest : public ::testing::Test {
 protected:
  // The pid in the name keeps test programs running at the same time out of each other's
  // directories.
  void SetUp() override {
    saved_ = config::app_name();
    config::APP_NAME().set("vantorel-server-test-" + std::to_string(::getpid()));
  }
  // The directories must go before the name is restored, because their paths are computed from the
  // current name.
  void TearDown() override {
    for (const char* postfix : {"_unit", "_service"})
      std::filesystem::remove_all(config::ipc_dir_for_uid(::geteuid(), postfix));
    config::APP_NAME().set(saved_);
  }
  std::string saved_;
};

// Probes before and after listening, so the second result can only come from the new listener.
// Nothing accepts here: the kernel completes a connect from the listen backlog.
TEST_F(ServerTest, ListenerAndProbe) {
  auto task = []() -> qmz_common::Task<Result<bool>> {
    if (co_await probe_ipc_server("_unit")) co_return qmz_common::fail("alive before listening");
    auto listener = co_await new_ipc_listener("_unit");
    if (!listener) co_return std::unexpected(listener.error());
    // A connect is enough on a channel other than "_service".
    co_return co_await probe_ipc_server("_unit");
  };
  auto alive = qmz_common::block_on(task());
  ASSERT_TRUE(alive) << alive.error().message();
  EXPECT_TRUE(*alive);
  struct stat st {};
  ASSERT_EQ(::lstat(config::ipc_path("_unit").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask drops the file-type bits: a socket's 0140600 becomes 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ServerTest, ServiceProbeWantsAnAnswer) {
  // A listener that never answers SyncConfig is not a live service.
  auto task = []() -> qmz_common::Task<bool> {
    auto listener = co_await new_ipc_listener("_service");
    // A failed setup returns true, the value the test rejects, so it cannot pass as a silent
    // service.
    if (!listener) co_return true;
    co_return co_await probe_ipc_server("_service");
  };
  const auto start = qmz_common::SteadyClock::now();
  EXPECT_FALSE(qmz_common::block_on(task()));
  EXPECT_GE(qmz_common::SteadyClock::now() - start, 1s);  // waited for the reply
}

TEST_F(ServerTest, RunIpcServerReturnsTheListenersError) {
  // A regular file where the directory belongs.
  const std::string dir = config::ipc_dir_for_uid(::geteuid(), "_unit");
  { std::ofstream(dir) << "x"; }
  auto r = run_ipc_server("_unit");
  // Removed ahead of the assertions, so a failing one does not leave the file behind.
  std::filesystem::remove(dir);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(
      "failed to open ipc parent dir (no-follow): postfix=_unit, parent=" + dir + ", err="))
      << r.error().message();
}

}  // namespace
}  // namespace libvantorel::ipc
