// Configuration sync against the real service: round trips of SyncConfig without
// payload (the service reads Config2 back and answers with both records) beside a raw
// Unix-socket ping-pong of the same request and reply sizes (target: within 3x), and
// the resident memory of the idle service afterwards (target: below 8 MiB; reported as
// the counter service_rss_kib).
//
// Memory of one large sync: a SyncConfig of about 9.6 MB carrying 600,000 options.
// Per message the service's peak resident memory above what it held before, per
// message byte (target: at most 20; counter peak_per_message_byte), beside the same
// figure for a bare nlohmann DOM parse of the same text in this process; and what the
// service holds once the message is handled (counter rss_after_kib), which must come
// back near where it was (rss_before_kib) plus the record it keeps.
//
// The program enters a private mount namespace with its own /tmp (it must run as
// root), copies the service and itself into a bundle there (the service admits only
// its own client, which lies beside it under the application's name), and re-runs
// itself from that copy.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "libs/port/process/process.h"
#include "libs/qmz_common/src/config/paths.h"
#include "src/ipc/connection.h"

namespace {

namespace fs = std::filesystem;
using libvantorel::ipc::Data;
using libvantorel::ipc::IpcConnection;

constexpr const char* kInside = "VANTOREL_BENCH_INSIDE";
constexpr const char* kBundle = "/tmp/bench/Vantorel.app/Contents/MacOS";
constexpr const char* kHome = "/tmp/bench/home";

pid_t g_service = -1;
std::size_t g_request_bytes = 0, g_reply_bytes = 0;

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

// Outside: a namespace of our own, a bundle in it, and the copy of ourselves run there.
void enter_sandbox(char** argv) {
  const auto self = port::current_executable();
  if (!self) die("own executable");
  const fs::path service = self->parent_path().parent_path() / "Vantorel.app/Contents/MacOS/service";
  // Held open: a build tree below /tmp is hidden by the mount that follows.
  const int service_fd = ::open(service.c_str(), O_RDONLY | O_CLOEXEC);
  const int self_fd = ::open(self->c_str(), O_RDONLY | O_CLOEXEC);
  if (service_fd < 0 || self_fd < 0) die("open the programs");
  if (::unshare(CLONE_NEWNS) != 0) die("unshare (the benchmark needs root)");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("mount --make-rprivate");
  if (::mount("bench", "/tmp", "tmpfs", 0, "mode=1777") != 0) die("mount tmpfs /tmp");
  fs::create_directories(kBundle);
  fs::create_directories(kHome);
  const auto fd_path = [](int fd) { return fs::path("/proc/self/fd") / std::to_string(fd); };
  fs::copy_file(fd_path(service_fd), fs::path(kBundle) / "service");
  fs::copy_file(fd_path(self_fd), fs::path(kBundle) / "q8Molk");
  fs::permissions(fs::path(kBundle) / "service", fs::perms(0755));
  fs::permissions(fs::path(kBundle) / "q8Molk", fs::perms(0755));
  ::close(service_fd);
  ::close(self_fd);
  ::setenv(kInside, "1", 1);
  ::setenv("HOME", kHome, 1);
  const std::string copy = std::string(kBundle) + "/q8Molk";
  argv[0] = const_cast<char*>(copy.c_str());
  ::execv(copy.c_str(), argv);
  die("exec");
}

// VANTOREL_BENCH_PROFILE=FILE runs the service under callgrind, its profile written to
// FILE (scripts/service-order makes the service's code order from it).
void start_service() {
  const char* profile = std::getenv("VANTOREL_BENCH_PROFILE");
  g_service = ::fork();
  if (g_service == 0) {
    const std::string exe = std::string(kBundle) + "/service";
    if (profile != nullptr) {
      const std::string out = std::string("--callgrind-out-file=") + profile;
      ::execlp("valgrind", "valgrind", "--tool=callgrind", "--demangle=no", out.c_str(), exe.c_str(), nullptr);
    } else {
      ::execl(exe.c_str(), exe.c_str(), nullptr);
    }
    std::_Exit(127);
  }
  const std::string pid_file = qmz_common::config::ipc_path("_service") + ".pid";
  // Under callgrind the start takes seconds.
  for (int i = 0; i < (profile != nullptr ? 12000 : 500); ++i) {
    std::ifstream in(pid_file);
    std::string pid;
    if (std::getline(in, pid) && pid == std::to_string(g_service)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  die("the service did not start");
}

// A field of /proc/PID/status in KiB ("VmRSS:", "VmHWM:").
std::uint64_t status_kib(const std::string& pid, std::string_view field) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field)) return std::strtoull(line.c_str() + field.size(), nullptr, 10);
  return 0;
}

std::uint64_t service_rss_kib() { return status_kib(std::to_string(g_service), "VmRSS:"); }

// Starts a new peak: VmHWM is set back to the current resident size.
void reset_peak(const std::string& pid) {
  std::ofstream("/proc/" + pid + "/clear_refs") << "5";
}

qmz_common::Task<void> sync_loop(benchmark::State& state) {
  auto connection = co_await IpcConnection::connect(1000, "_service");
  if (!connection) {
    state.SkipWithError("connect failed");
    co_return;
  }
  const Data request = Data::make<"SyncConfig">(std::nullopt);
  for (auto _ : state) {
    if (!co_await connection->send(request)) {
      state.SkipWithError("send failed");
      break;
    }
    auto reply = co_await connection->next();
    if (!reply || !*reply || !(*reply)->is<"SyncConfig">()) {
      state.SkipWithError("no SyncConfig answer");
      break;
    }
    if (g_reply_bytes == 0) {
      std::string text;
      libvantorel::ipc::write_data(**reply, text);
      g_reply_bytes = text.size() + 2;
      std::string req;
      libvantorel::ipc::write_data(request, req);
      g_request_bytes = req.size() + 1;
    }
  }
}

std::uint64_t g_idle_rss_kib = 0;  // before the large syncs fill the record
std::vector<double> g_idle_rss_runs;  // one per repetition

void BM_ServiceSyncRoundTrip(benchmark::State& state) {
  qmz_common::block_on(sync_loop(state));
  g_idle_rss_kib = service_rss_kib();
  g_idle_rss_runs.push_back(static_cast<double>(g_idle_rss_kib));
  state.counters["service_rss_kib"] = static_cast<double>(g_idle_rss_kib);
}

bool exchange(int fd, const std::string& out, std::string& in) {
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return false;
  std::size_t got = 0;
  while (got < in.size()) {
    const ssize_t n = ::read(fd, in.data() + got, in.size() - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// The same sizes over a bare socket pair: the peer answers each request with a reply
// as long as the service's.
void BM_RawUnixPingPong(benchmark::State& state) {
  const std::string request(g_request_bytes ? g_request_bytes : 30, 'q');
  const std::string reply(g_reply_bytes ? g_reply_bytes : 600, 'r');
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  std::thread peer([fd = fds[1], &request, &reply] {
    std::string in(request.size(), '\0');
    std::size_t got = 0;
    while (true) {
      const ssize_t n = ::read(fd, in.data() + got, in.size() - got);
      if (n <= 0) return;
      got += static_cast<std::size_t>(n);
      if (got < in.size()) continue;
      got = 0;
      if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) return;
    }
  });
  std::string in(reply.size(), '\0');
  for (auto _ : state)
    if (!exchange(fds[0], request, in)) {
      state.SkipWithError("raw ping-pong failed");
      break;
    }
  ::shutdown(fds[0], SHUT_RDWR);
  peer.join();
  ::close(fds[0]);
  ::close(fds[1]);
}

constexpr int kLargeOptions = 600'000;

// A sync of the records with kLargeOptions options; `variant` changes every value, so
// each message is a change the service must save.
std::string large_sync_message(char variant) {
  std::string text =
      R"({"t":"SyncConfig","c":[{"id":"123456789","password":"p","salt":"s4lt"},)"
      R"({"rendezvous_server":"","nat_type":1,"serial":1,"unlock_pin":"","options":{)";
  text.reserve(static_cast<std::size_t>(kLargeOptions) * 16 + 256);
  for (int i = 0; i < kLargeOptions; ++i)
    fmt::format_to(std::back_inserter(text), R"({}"opt{:06}":"{}")", i ? "," : "", i, variant);
  text += "}}]}";
  return text;
}

struct PeakFigures {
  double worst_per_byte = 0;
  std::uint64_t before_kib = 0, after_kib = 0;
};

// The smallest resident size seen within a short while: what remains once the service
// has finished with the message (it gives memory back after replying).
std::uint64_t settled_rss_kib() {
  std::uint64_t least = service_rss_kib();
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    least = std::min(least, service_rss_kib());
  }
  return least;
}

qmz_common::Task<void> large_sync_loop(benchmark::State& state, PeakFigures& figures) {
  const std::string messages[2] = {large_sync_message('a'), large_sync_message('b')};
  auto connection = co_await IpcConnection::connect(1000, "_service");
  if (!connection) {
    state.SkipWithError("connect failed");
    co_return;
  }
  const std::string pid = std::to_string(g_service);
  int round = 0;
  for (auto _ : state) {
    const std::string& text = messages[round++ % 2];
    state.PauseTiming();
    const std::uint64_t before = settled_rss_kib();
    reset_peak(pid);
    state.ResumeTiming();
    if (!co_await connection->stream().send_frame(text)) {
      state.SkipWithError("send failed");
      break;
    }
    auto reply = co_await connection->next();
    if (!reply || !*reply || !(*reply)->is<"SyncConfig">() ||
        (*reply)->get_if<"SyncConfig">()->has_value()) {
      state.SkipWithError("the sync was not confirmed");
      break;
    }
    state.PauseTiming();
    const std::uint64_t peak = status_kib(pid, "VmHWM:");
    const double per_byte = static_cast<double>(peak - std::min(peak, before)) * 1024.0 /
                            static_cast<double>(text.size());
    figures.worst_per_byte = std::max(figures.worst_per_byte, per_byte);
    figures.before_kib = before;
    figures.after_kib = settled_rss_kib();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(messages[0].size()));
  state.counters["message_bytes"] = static_cast<double>(messages[0].size());
}

std::vector<double> g_service_peak_per_byte, g_parse_peak_per_byte;  // one per repetition

void BM_ServiceSyncLargeMessage(benchmark::State& state) {
  PeakFigures figures;
  qmz_common::block_on(large_sync_loop(state, figures));
  g_service_peak_per_byte.push_back(figures.worst_per_byte);
  state.counters["peak_per_message_byte"] = figures.worst_per_byte;
  state.counters["rss_before_kib"] = static_cast<double>(figures.before_kib);
  state.counters["rss_after_kib"] = static_cast<double>(figures.after_kib);
}

// The baseline: nlohmann's own DOM of the same text, in this process.
void BM_BareJsonParseLargeMessage(benchmark::State& state) {
  const std::string text = large_sync_message('a');
  double worst = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::uint64_t before = status_kib("self", "VmRSS:");
    reset_peak("self");
    state.ResumeTiming();
    {
      auto doc = nlohmann::json::parse(text);
      benchmark::DoNotOptimize(doc);
      state.PauseTiming();
      const std::uint64_t peak = status_kib("self", "VmHWM:");
      worst = std::max(worst, static_cast<double>(peak - std::min(peak, before)) * 1024.0 /
                                  static_cast<double>(text.size()));
    }
    state.ResumeTiming();
  }
  g_parse_peak_per_byte.push_back(worst);
  state.counters["peak_per_message_byte"] = worst;
}

// The service first, so the baseline knows the sizes it must match.
BENCHMARK(BM_ServiceSyncRoundTrip)->UseRealTime();
BENCHMARK(BM_RawUnixPingPong)->UseRealTime();
// A fresh file first, then files that already hold the large record.
BENCHMARK(BM_ServiceSyncLargeMessage)->UseRealTime()->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareJsonParseLargeMessage)->UseRealTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(kInside) == nullptr) enter_sandbox(argv);
  start_service();
  const int status = bench::run_benchmarks(
      argc, argv,
      {{"service sync round trip / raw ping-pong", "BM_ServiceSyncRoundTrip/real_time",
        "BM_RawUnixPingPong/real_time", bench::Measure::RealTime, "target <= 3.00"}});
  bench::report_figure("idle service resident memory, KiB", bench::median(g_idle_rss_runs), "target < 8192");
  bench::report_figure("large sync peak resident memory per message byte",
                       bench::median(g_service_peak_per_byte), "target <= 20.00");
  bench::report_figure("bare nlohmann parse peak resident memory per message byte",
                       bench::median(g_parse_peak_per_byte), "no target");
  ::kill(g_service, SIGTERM);
  ::waitpid(g_service, nullptr, 0);
  return status;
}
