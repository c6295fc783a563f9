// What every benchmark program shares: after the table, each result is printed as its
// ratio to a baseline measured in the same run (absolute times vary from machine to
// machine; ratios hold).
#pragma once

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace bench {

enum class Measure { RealTime, CpuTime, BytesPerSecond };

struct Ratio {
  std::string label;        // printed in front of the ratio
  std::string numerator;    // a benchmark's name; "*" for every run but the baseline
  std::string denominator;  // the baseline's name, or a name prefix ending in "*"
  Measure measure = Measure::RealTime;
  std::string target;       // printed after the ratio, e.g. "target <= 2.00"
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::vector<Ratio> ratios) : ratios_(std::move(ratios)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      const auto bytes = r.counters.find("bytes_per_second");
      runs_.push_back({r.benchmark_name(), r.GetAdjustedRealTime(), r.GetAdjustedCPUTime(),
                       bytes == r.counters.end() ? 0.0 : static_cast<double>(bytes->second)});
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const Ratio& ratio : ratios_) {
      const Result* base = nullptr;
      for (const auto& r : runs_)
        if (matches(ratio.denominator, r.name)) base = base ? base : &r;
      if (base == nullptr || pick(*base, ratio.measure) <= 0) continue;
      for (const auto& r : runs_) {
        const bool every = ratio.numerator == "*";
        if (every ? matches(ratio.denominator, r.name) : r.name != ratio.numerator) continue;
        std::printf("%s: %.2f (%s)\n", (every ? r.name : ratio.label).c_str(),
                    pick(r, ratio.measure) / pick(*base, ratio.measure), ratio.target.c_str());
      }
    }
  }

 private:
  struct Result {
    std::string name;
    double real, cpu, bytes;
  };

  static bool matches(const std::string& pattern, const std::string& name) {
    if (!pattern.empty() && pattern.back() == '*')
      return name.starts_with(pattern.substr(0, pattern.size() - 1));
    return name == pattern;
  }
  static double pick(const Result& r, Measure m) {
    switch (m) {
      case Measure::RealTime: return r.real;
      case Measure::CpuTime: return r.cpu;
      case Measure::BytesPerSecond: return r.bytes;
    }
    return 0;
  }

  std::vector<Ratio> ratios_;
  std::vector<Result> runs_;
};

// Runs the program's benchmarks and prints the ratios.
inline int run_benchmarks(int argc, char** argv, std::vector<Ratio> ratios) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(std::move(ratios));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

// Reads exactly n bytes from a blocking socket; false at its end or on an error.
inline bool read_exactly(int fd, void* into, std::size_t n) {
  auto* p = static_cast<char*>(into);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The raw baseline of the stream benchmarks: `bytes` sent on `fd` and echoed back
// by a thread on `peer_fd`, once per iteration, with blocking reads and writes.
// Shuts `fd` down at the end (which ends the echo); the caller closes both.
inline void raw_ping_pong(benchmark::State& state, int fd, int peer_fd, std::string_view bytes) {
  std::thread echo([peer_fd, n = bytes.size()] {
    std::string buf(n, '\0');
    while (read_exactly(peer_fd, buf.data(), n))
      if (::send(peer_fd, buf.data(), n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
  });
  std::string reply(bytes.size(), '\0');
  for (auto _ : state) {
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()) ||
        !read_exactly(fd, reply.data(), reply.size())) {
      state.SkipWithError("raw ping-pong failed");
      break;
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  echo.join();
}

// A connected loopback pair of plain sockets, Nagle off as the streams have it.
inline bool tcp_pair(int fds[2]) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return false;
  fds[0] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fds[0], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  fds[1] = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  const int one = 1;
  for (int i = 0; i < 2; ++i) ::setsockopt(fds[i], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fds[1] >= 0;
}

}  // namespace bench
