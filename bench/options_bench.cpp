// Option look-up against its baseline: an uncontended std::shared_mutex read of a
// std::map (find and copy of one value). Target: get_option of a stored key and of a
// forced key, with one thread and with 8 reader threads, stays within 3x of the
// baseline's time per look-up. The ratios are printed after the table.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <shared_mutex>
#include <string>

#include "libs/qmz_common/src/config/config2.h"
#include "libs/qmz_common/src/config/options.h"

namespace {

namespace config = qmz_common::config;

constexpr const char* kStoredKey = "allow-websocket";
constexpr const char* kForcedKey = "custom-rendezvous-server";
constexpr int kStoredOptions = 24;

std::string filler_key(int i) { return "stored-option-" + std::to_string(i); }

// The stored map as a running service has it, in memory only (HOME points at an
// empty directory, so no file of the machine is read).
void fill_options() {
  static const bool done = [] {
    ::setenv("HOME", "/nonexistent-vantorel-bench-home", 1);
    config::CONFIG2().write([](config::Config2& c) {
      for (int i = 0; i < kStoredOptions; ++i) c.options[filler_key(i)] = "N";
      c.options[kStoredKey] = "Y";
    });
    return true;
  }();
  (void)done;
}

void BM_BaselineSharedMutexMap(benchmark::State& state) {
  std::shared_mutex mutex;
  std::map<std::string, std::string, std::less<>> map;
  for (int i = 0; i < kStoredOptions; ++i) map[filler_key(i)] = "N";
  map[kStoredKey] = "Y";
  const std::string_view key = kStoredKey;
  for (auto _ : state) {
    std::string value;
    {
      std::shared_lock lock(mutex);
      if (auto it = map.find(key); it != map.end()) value = it->second;
    }
    benchmark::DoNotOptimize(value);
  }
}

void look_up(benchmark::State& state, const char* key, const char* want) {
  fill_options();
  if (config::get_option(key) != want) state.SkipWithError("unexpected option value");
  for (auto _ : state) {
    std::string value = config::get_option(key);
    benchmark::DoNotOptimize(value);
  }
}

void BM_GetOptionStored(benchmark::State& state) { look_up(state, kStoredKey, "Y"); }

void BM_GetOptionForced(benchmark::State& state) {
  static const std::string forced = config::OVERWRITE_SETTINGS().read(
      [](const config::SettingsMap& m) { return m.at(kForcedKey); });
  look_up(state, kForcedKey, forced.c_str());
}

BENCHMARK(BM_BaselineSharedMutexMap);
BENCHMARK(BM_GetOptionStored)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_GetOptionForced)->Threads(1)->Threads(8)->UseRealTime();

// Prints each look-up's time per call over the baseline's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      // With several threads the reported time is per call of one thread.
      const double per_call = r.GetAdjustedRealTime();
      if (r.benchmark_name().starts_with("BM_BaselineSharedMutexMap"))
        baseline_ = per_call;
      else
        results_.emplace_back(r.benchmark_name(), per_call);
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (baseline_ <= 0) return;
    for (const auto& [name, t] : results_)
      std::printf("%s / baseline: %.2f (target <= 3.00)\n", name.c_str(), t / baseline_);
  }

 private:
  double baseline_ = 0;
  std::vector<std::pair<std::string, double>> results_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
