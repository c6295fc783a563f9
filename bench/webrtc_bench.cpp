// Two of our WebRTC streams in one process on the real stack, in a network namespace
// of the program's own (loopback only; without one the program reports it and skips):
// the median 1-byte round trip and 64 MiB one way in 1 MiB messages, beside a raw TCP
// loopback ping-pong and a raw TCP transfer of the same bytes in the same run. The
// two connections run on network threads of their own (the stack adapter spreads
// live connections), as two peers on two machines would, and as the TCP baseline's
// two ends run on two threads.
// Targets: the round trip within 10 times the TCP one; the throughput at least 1/60
// of TCP's (printed as TCP's over ours, at most 60). The ratios follow the table.
#include <benchmark/benchmark.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "bench/bench_support.h"
#include "libs/qmz_common/src/config/app_name.h"
#include "libs/qmz_common/src/helpers/async.h"
#include "libs/qmz_common/src/webrtc/runtime.h"
#include "libs/qmz_common/src/webrtc/setup.h"
#include "libs/qmz_common/src/webrtc/webrtc.h"

namespace {

namespace webrtc = qmz_common::webrtc;
using qmz_common::Bytes;
using qmz_common::Task;

constexpr std::size_t kMessage = 1 << 20;
constexpr std::size_t kTransfer = 64 << 20;

// A fresh network namespace with lo up: nothing leaves it.
bool own_network_namespace() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return up;
}

struct Pair {
  webrtc::WebRtcStream a, b;
};

// Candidates from `from` to `to` as they come, until gathering ends.
Task<void> forward_candidates(webrtc::WebRtcStream from, webrtc::WebRtcStream to) {
  auto rx = co_await from.local_candidates->lock();
  while (auto text = co_await rx->recv()) (void)co_await webrtc::webrtc_add_remote_candidate(to, *text);
}

std::optional<Pair> connect_pair() {
  auto a = qmz_common::block_on(webrtc::connect_webrtc("", 0));
  if (!a) return std::nullopt;
  auto b = qmz_common::block_on(webrtc::connect_webrtc(*a->local_endpoint, 0));
  if (!b) return std::nullopt;
  if (!qmz_common::block_on(webrtc::webrtc_apply_remote_answer(*a, *b->local_endpoint))) return std::nullopt;
  webrtc::spawn_on_runtime(forward_candidates(*a, *b));
  webrtc::spawn_on_runtime(forward_candidates(*b, *a));
  if (!qmz_common::block_on(webrtc::wait_webrtc_connected(*a)) ||
      !qmz_common::block_on(webrtc::wait_webrtc_connected(*b)))
    return std::nullopt;
  return Pair{std::move(*a), std::move(*b)};
}

// Leaked: the stack's threads outlive the program's static objects.
Pair* the_pair() {
  static auto* const pair = new std::optional<Pair>(connect_pair());
  return *pair ? &**pair : nullptr;
}

constexpr int kRoundTrips = 201;
using Clock = std::chrono::steady_clock;

// Each iteration is kRoundTrips round trips; its time is their median.
void set_median(benchmark::State& state, std::vector<double>& seconds) {
  std::nth_element(seconds.begin(), seconds.begin() + seconds.size() / 2, seconds.end());
  state.SetIterationTime(seconds[seconds.size() / 2]);
  seconds.clear();
}

void BM_RawTcpPingPong(benchmark::State& state) {
  int fds[2];
  if (!bench::tcp_pair(fds)) return state.SkipWithError("tcp pair");
  std::thread echo([fd = fds[1]] {
    char c;
    while (bench::read_exactly(fd, &c, 1))
      if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
  });
  std::vector<double> seconds;
  for (auto _ : state) {
    for (int i = 0; i < kRoundTrips; ++i) {
      const auto start = Clock::now();
      char c = 'x';
      if (::send(fds[0], &c, 1, MSG_NOSIGNAL) != 1 || !bench::read_exactly(fds[0], &c, 1)) {
        state.SkipWithError("ping-pong failed");
        break;
      }
      seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    set_median(state, seconds);
  }
  ::shutdown(fds[0], SHUT_RDWR);
  echo.join();
  ::close(fds[0]);
  ::close(fds[1]);
}

void BM_WebRtcRoundTrip(benchmark::State& state) {
  Pair* p = the_pair();
  if (!p) return state.SkipWithError("no WebRTC pair");
  const Bytes one = Bytes::copy_from(std::string_view("x"));
  qmz_common::asio::io_context runtime;
  std::vector<double> seconds;
  qmz_common::block_on(runtime, [&]() -> Task<void> {
    for (auto _ : state) {
      for (int i = 0; i < kRoundTrips; ++i) {
        const auto start = Clock::now();
        auto sent = co_await webrtc::webrtc_send(p->a, one);
        auto got = co_await webrtc::webrtc_next(p->b);
        auto back = co_await webrtc::webrtc_send(p->b, one);
        auto reply = co_await webrtc::webrtc_next(p->a);
        if (!sent || !got || !*got || !back || !reply || !*reply) {
          state.SkipWithError("round trip failed");
          co_return;
        }
        seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      }
      set_median(state, seconds);
    }
  }());
}

void BM_RawTcpTransfer(benchmark::State& state) {
  int fds[2];
  if (!bench::tcp_pair(fds)) return state.SkipWithError("tcp pair");
  std::thread sink([fd = fds[1]] {
    std::vector<char> buf(kMessage);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
  });
  const std::vector<char> message(kMessage, 'x');
  for (auto _ : state) {
    for (std::size_t sent = 0; sent < kTransfer; sent += kMessage)
      if (::send(fds[0], message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kMessage)) {
        state.SkipWithError("send");
        break;
      }
  }
  ::shutdown(fds[0], SHUT_RDWR);
  sink.join();
  ::close(fds[0]);
  ::close(fds[1]);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransfer));
}

void BM_WebRtcTransfer(benchmark::State& state) {
  Pair* p = the_pair();
  if (!p) return state.SkipWithError("no WebRTC pair");
  const Bytes message = Bytes::copy_from(std::vector<std::uint8_t>(kMessage, 0x5a));
  qmz_common::asio::io_context runtime;
  qmz_common::block_on(runtime, [&]() -> Task<void> {
    for (auto _ : state) {
      // The reader runs beside the writer (started now: an awaitable spawn would only
      // start once awaited); the iteration ends when the last message arrives.
      std::size_t received = 0;
      bool reader_done = false;
      auto reader = [&]() -> Task<void> {
        while (received < kTransfer) {
          auto got = co_await webrtc::webrtc_next(p->b);
          if (!got || !*got) break;
          received += (**got).size();
        }
        reader_done = true;
      };
      qmz_common::asio::co_spawn(runtime, reader(), qmz_common::asio::detached);
      bool ok = true;
      for (std::size_t sent = 0; sent < kTransfer && ok; sent += kMessage)
        ok = static_cast<bool>(co_await webrtc::webrtc_send(p->a, message));
      qmz_common::asio::steady_timer poll(runtime);
      while (!reader_done) {
        poll.expires_after(std::chrono::microseconds(100));
        co_await poll.async_wait(qmz_common::asio::use_awaitable);
      }
      if (!ok || received != kTransfer) {
        state.SkipWithError("transfer failed");
        break;
      }
    }
  }());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransfer));
}

BENCHMARK(BM_RawTcpPingPong)->UseManualTime()->Iterations(3);
BENCHMARK(BM_WebRtcRoundTrip)->UseManualTime()->Iterations(3);
BENCHMARK(BM_RawTcpTransfer)->UseRealTime()->Iterations(2);
BENCHMARK(BM_WebRtcTransfer)->UseRealTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  if (!own_network_namespace()) {
    std::printf("webrtc_bench: skipped, no network namespace of its own (run as root)\n");
    return 0;
  }
  // Nobody answers here: host candidates only, and no built-in public server.
  qmz_common::config::OVERWRITE_SETTINGS().write(
      [](auto& m) { m.insert_or_assign("ice-servers", "stun:127.0.0.1:3478"); });
  return bench::run_benchmarks(
      argc, argv,
      {{"WebRTC 1-byte round trip / raw TCP ping-pong (medians)", "BM_WebRtcRoundTrip/iterations:3/manual_time",
        "BM_RawTcpPingPong/iterations:3/manual_time", bench::Measure::RealTime, "target <= 10.00"},
       // Upside down, so that two decimals tell: at least 1/60 of TCP's throughput.
       {"raw TCP throughput / WebRTC 64 MiB throughput", "BM_RawTcpTransfer/iterations:2/real_time",
        "BM_WebRtcTransfer/iterations:2/real_time", bench::Measure::BytesPerSecond, "target <= 60.00"}});
}
