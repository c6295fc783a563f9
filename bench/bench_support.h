// What every benchmark program shares: after the table, each result is printed as its
// ratio to a baseline measured in the same run (absolute times vary from machine to
// machine; ratios hold). Each benchmark runs five times unless the command line says
// otherwise, and a ratio is taken between the medians, so one noisy run cannot decide
// it. Each ratio's line says whether the median meets the floor in its target text
// ("target <= 3.00", "target >= 0.50"); with VANTOREL_BENCH_TABLE naming a file, the
// lines are also appended there, one per ratio, for `make bench`'s closing table
// (scripts/bench-table). The program's own exit status never depends on a floor.
#pragma once

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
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

// The floor a target text names: "target" followed by <=, <, >= or > and a number.
struct Floor {
  std::string op;
  double value = 0;
  bool met_by(double v) const {
    if (op == "<=") return v <= value;
    if (op == "<") return v < value;
    if (op == ">=") return v >= value;
    return v > value;
  }
};
inline std::optional<Floor> floor_of(std::string_view target) {
  const auto at = target.find("target ");
  if (at == target.npos) return std::nullopt;
  std::string_view rest = target.substr(at + 7);
  Floor f;
  for (std::string_view op : {"<=", ">=", "<", ">"})
    if (rest.starts_with(op)) {
      f.op = std::string(op);
      break;
    }
  if (f.op.empty()) return std::nullopt;
  const std::string number(rest.substr(f.op.size()));
  char* end = nullptr;
  f.value = std::strtod(number.c_str(), &end);
  if (end == number.c_str()) return std::nullopt;
  return f;
}

// The median of figures a program gathers itself, one per repetition; none for none.
inline std::optional<double> median(std::vector<double> v) {
  if (v.empty()) return std::nullopt;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One line of the closing table: printed at once, and appended to the table file of
// `make bench` when there is one. A figure without a floor is printed only.
inline void report_figure(const std::string& label, std::optional<double> value, const std::string& target) {
  const auto floor = floor_of(target);
  const bool miss = floor && (!value || !floor->met_by(*value));
  if (value) std::printf("%s: %.2f (%s)%s\n", label.c_str(), *value, target.c_str(), miss ? " MISS" : "");
  else std::printf("%s: no result (%s)%s\n", label.c_str(), target.c_str(), miss ? " MISS" : "");
  if (!floor) return;
  const char* table = std::getenv("VANTOREL_BENCH_TABLE");
  if (table == nullptr || *table == '\0') return;
  if (std::FILE* out = std::fopen(table, "a")) {
    std::fprintf(out, "%s\t%s\t%s\t%s %g\t%s\n", program_invocation_short_name, label.c_str(),
                 value ? std::to_string(*value).c_str() : "-", floor->op.c_str(), floor->value,
                 miss ? "MISS" : "ok");
    std::fclose(out);
  }
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::vector<Ratio> ratios) : ratios_(std::move(ratios)) {}

  // The runs a ratio is taken from: the median of the repetitions when there are
  // several, else the single run.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (!median && (r.run_type != Run::RT_Iteration || r.iterations == 0 || r.repetitions > 1)) continue;
      const auto bytes = r.counters.find("bytes_per_second");
      runs_.push_back({r.run_name.str(), r.GetAdjustedRealTime(), r.GetAdjustedCPUTime(),
                       bytes == r.counters.end() ? 0.0 : static_cast<double>(bytes->second)});
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const Ratio& ratio : ratios_) {
      const Result* base = nullptr;
      for (const auto& r : runs_)
        if (matches(ratio.denominator, r.name)) base = base ? base : &r;
      const bool every = ratio.numerator == "*";
      if (base == nullptr || pick(*base, ratio.measure) <= 0) {
        if (!every) report_figure(ratio.label, std::nullopt, ratio.target);
        continue;
      }
      bool found = false;
      for (const auto& r : runs_) {
        if (every ? matches(ratio.denominator, r.name) : r.name != ratio.numerator) continue;
        found = true;
        report_figure(every ? r.name : ratio.label, pick(r, ratio.measure) / pick(*base, ratio.measure),
                      ratio.target);
      }
      if (!found && !every) report_figure(ratio.label, std::nullopt, ratio.target);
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

// Runs the program's benchmarks (five repetitions each, shown as their aggregates,
// unless the command line chooses) and prints the ratios.
inline int run_benchmarks(int argc, char** argv, std::vector<Ratio> ratios) {
  std::vector<char*> args(argv, argv + argc);
  bool chosen = false;
  for (int i = 1; i < argc; ++i) chosen = chosen || std::string_view(argv[i]).starts_with("--benchmark_repetitions");
  static char repetitions[] = "--benchmark_repetitions=5";
  static char aggregates[] = "--benchmark_display_aggregates_only=true";
  if (!chosen) {
    args.insert(args.begin() + 1, aggregates);
    args.insert(args.begin() + 1, repetitions);
  }
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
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
