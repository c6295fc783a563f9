// The active-session query against four idle user-session agents, beside four
// exchanges of the same frames on fresh Unix-socket connections to the same agents
// (connect, send the request frame, read the answer frame, close). The agents are
// this program's own copy at the installed executable's path, serving the users'
// main channel as users 60001..60004, so the query's peer checks pass; that needs
// root and a private mount namespace (tmpfs over /Applications and /tmp), which the
// program makes for itself. Target: the query takes at most 3 times the raw
// exchanges; the ratio is printed after the table.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "libs/qmz_common/src/bytes_codec/bytes_codec.h"
#include "libs/qmz_common/src/config/app_name.h"
#include "libs/qmz_common/src/helpers/async.h"
#include "src/ipc/data/data.h"
#include "src/ipc/server.h"
#include "src/updater/active_sessions.h"

namespace {

// Two roles share this one program. Started with only --bench-agent, it serves the agent socket;
// otherwise it builds the fixture, starts copies of itself as agents, runs both benchmarks and
// kills the agents. setup_agents has to run before the benchmarks, because it fills the agent list
// and records in g_setup_error why it gave up, which both benchmarks read. The raw benchmark
// builds, sends and reads frames by hand, while the other hands the same uids to the updater's
// query.
constexpr std::uint32_t kFirstUid = 60001;
constexpr int kAgents = 4;
std::vector<pid_t> g_agents;
// Empty means the fixture is up. Any other text is the failed step, and both benchmarks pass it on
// as their skip reason.
std::string g_setup_error;

std::vector<std::uint32_t> agent_uids() {
  std::vector<std::uint32_t> uids;
  for (int i = 0; i < kAgents; ++i) uids.push_back(kFirstUid + static_cast<std::uint32_t>(i));
  return uids;
}

// Serialises the message to text first, then lets the codec put the length header in front. The
// result is built with an explicit size, so zero bytes in the frame survive.
std::string request_frame() {
  std::string text;
  libvantorel::ipc::write_data(libvantorel::ipc::Data::make<"HasNoActiveConns">(std::nullopt), text);
  qmz_common::BytesMut out;
  (void)qmz_common::BytesCodec().encode_frame({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, out);
  return {reinterpret_cast<const char*>(out.data()), out.size()};
}

std::string socket_path(std::uint32_t uid) {
  return "/tmp/" + qmz_common::config::app_name() + "-" + std::to_string(uid) + "/ipc";
}

int connect_to(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr is zeroed and the last byte of sun_path is never written, so the path stays
  // null-terminated even when it is cut short.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One frame back: the header's low two bits give its size, the rest the payload length.
bool read_frame(int fd) {
  // Example: bytes 0x91 0x01 have low bits 01, so one more header byte follows. Put together
  // little-endian they give 0x191 = 401, and 401 >> 2 is a payload of 100 bytes.
  unsigned char head[4];
  if (::recv(fd, head, 1, MSG_WAITALL) != 1) return false;
  const int extra = head[0] & 3;
  if (extra > 0 && ::recv(fd, head + 1, static_cast<std::size_t>(extra), MSG_WAITALL) != extra) return false;
  std::uint32_t header = 0;
  for (int i = extra; i >= 0; --i) header = (header << 8) | head[i];
  std::string payload(header >> 2, '\0');
  return ::recv(fd, payload.data(), payload.size(), MSG_WAITALL) == static_cast<ssize_t>(payload.size());
}

bool setup_agents(const char* self) {
  if (::geteuid() != 0) return (g_setup_error = "needs root"), false;
  // Must precede the mounts below, so that they appear only to this process and the agents it
  // forks.
  if (::unshare(CLONE_NEWNS) != 0) return (g_setup_error = "unshare"), false;
  ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  const std::string app = qmz_common::config::app_name();
  const std::string macos = "/Applications/" + app + ".app/Contents/MacOS";
  std::filesystem::create_directories("/Applications");
  // Mode 1777 on /tmp lets the agents, which are not root, create their own entries there.
  if (::mount("bench", "/Applications", "tmpfs", 0, "mode=0755") != 0 ||
      ::mount("bench", "/tmp", "tmpfs", 0, "mode=1777") != 0)
    return (g_setup_error = "tmpfs"), false;
  std::filesystem::create_directories(macos);
  std::filesystem::copy_file(self, macos + "/" + app);
  ::chmod((macos + "/" + app).c_str(), 0755);
  for (auto uid : agent_uids()) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The group is changed first, since after setuid the process no longer has the right to
      // change it.
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
      const std::string exe = macos + "/" + app;
      // Exactly one argument after the program name, which is the form main tests for before it
      // serves as an agent.
      char* args[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("--bench-agent"), nullptr};
      char* env[] = {const_cast<char*>("HOME=/tmp"), nullptr};
      ::execve(exe.c_str(), args, env);
      ::_exit(127);
    }
    g_agents.push_back(pid);
  }
  for (auto uid : agent_uids()) {
    bool up = false;
    // Up to 500 tries 10 ms apart, so about 5 seconds for each agent. On a timeout the agents
    // already forked stay in g_agents, and stop_agents still ends them.
    for (int i = 0; i < 500 && !up; ++i) {
      const int fd = connect_to(socket_path(uid));
      up = fd >= 0;
      if (fd >= 0) ::close(fd);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!up) return (g_setup_error = "agent did not come up"), false;
  }
  return true;
}

void stop_agents() {
  // All agents are signalled before the first wait, so they die side by side and are then reaped.
  for (pid_t pid : g_agents) ::kill(pid, SIGKILL);
  for (pid_t pid : g_agents) ::waitpid(pid, nullptr, 0);
}

void BM_RawExchangesFreshConnections(benchmark::State& state) {
  if (!g_setup_error.empty()) return state.SkipWithError(g_setup_error.c_str());
  // The frame and the paths are made outside the timed loop, leaving only socket work to measure.
  const std::string frame = request_frame();
  std::vector<std::string> paths;
  for (auto uid : agent_uids()) paths.push_back(socket_path(uid));
  for (auto _ : state) {
    for (const auto& path : paths) {
      const int fd = connect_to(path);
      // The && chain stops at the first failed step. The descriptor is closed before ok is looked
      // at, so a failed exchange leaves none open.
      const bool ok = fd >= 0 && ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) ==
                                     static_cast<ssize_t>(frame.size()) && read_frame(fd);
      if (fd >= 0) ::close(fd);
      if (!ok) return state.SkipWithError("raw exchange failed");
    }
  }
}

void BM_QueryActiveConnections(benchmark::State& state) {
  if (!g_setup_error.empty()) return state.SkipWithError(g_setup_error.c_str());
  const auto uids = agent_uids();
  boost::asio::io_context runtime(1);
  for (auto _ : state) {
    auto answer = qmz_common::block_on(runtime, libvantorel::updater::query_active_connections(uids));
    // Two different failures end the run: an error from the query, shown by its message, and an
    // answer of false, shown as "busy".
    if (!answer || !*answer) return state.SkipWithError(answer ? "busy" : answer.error().message().c_str());
  }
}

// UseRealTime counts the time spent waiting for the agents, and adds the "/real_time" suffix that
// the names in main must carry.
BENCHMARK(BM_RawExchangesFreshConnections)->UseRealTime();
BENCHMARK(BM_QueryActiveConnections)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--bench-agent") == 0) {
    auto served = libvantorel::ipc::run_ipc_server("");
    return served ? 0 : 1;
  }
  // The result is not tested here: after a failure the benchmarks still start and skip themselves
  // through g_setup_error.
  setup_agents("/proc/self/exe");
  const int status = bench::run_benchmarks(
      argc, argv,
      {{"active-session query / raw exchanges", "BM_QueryActiveConnections/real_time",
        "BM_RawExchangesFreshConnections/real_time", bench::Measure::RealTime, "target <= 3.00"}});
  stop_agents();
  return status;
}
