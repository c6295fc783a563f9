// Option look-up against its baseline: an uncontended std::shared_mutex read of a
// std::map (find and copy of one value). Target: get_option of a stored key and of a
// forced key, with one thread and with 8 reader threads at once, costs a thread no
// more than 3x the baseline per call (processor time, so that other programs on the
// machine do not count). The ratios are printed after the table.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <shared_mutex>
#include <string>

#include "bench/bench_support.h"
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

}  // namespace

int main(int argc, char** argv) {
  return bench::run_benchmarks(
      argc, argv,
      // Per look-up: the processor time one call costs its thread over the baseline's
      // (the target), and the wall time per call over all threads.
      {{"", "*", "BM_BaselineSharedMutexMap*", bench::Measure::CpuTime, "processor time, target <= 3.00"},
       {"", "*", "BM_BaselineSharedMutexMap*", bench::Measure::RealTime, "wall time"}});
}
