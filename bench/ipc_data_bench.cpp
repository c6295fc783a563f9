// Reading and rewriting a SyncConfig message with realistic Config and Config2
// records, against nlohmann-json's own DOM parse and dump of the same text. Target:
// ours takes no more than 1.5 times the baseline; the ratio is printed after the
// table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "src/ipc/data/data.h"

namespace {

using namespace libvantorel::ipc;

// Both benchmarks call this before their timed loops, so they work on identical text. Because
// write_data produces it, the input already has the form our own writer emits.
std::string sync_config_text() {
  qmz_common::config::Config c;
  c.id = "1234567890";
  c.enc_id = "00" + std::string(60, 'E');
  c.password = "00" + std::string(80, 'P');
  c.salt = "abcdefghijklmnopqrstuvwxyz012345";
  // The cast keeps the low byte: i = 7 gives 259, stored as 3. The multiplier is odd, so all 64
  // bytes differ.
  for (int i = 0; i < 64; ++i) c.key_pair.secret_key.push_back(static_cast<std::uint8_t>(i * 37));
  for (int i = 0; i < 32; ++i) c.key_pair.public_key.push_back(static_cast<std::uint8_t>(i * 91));
  c.key_confirmed = true;
  c.keys_confirmed = {{"rs.example.net:21116", true}, {"10.0.0.1:21116", false}};
  qmz_common::config::Config2 c2;
  c2.rendezvous_server = "rs.example.net:21116";
  c2.nat_type = 1;
  c2.serial = 7;
  c2.unlock_pin = "123456";
  c2.trusted_devices_v2 = qmz_common::TomlValue::string("00" + std::string(1400, 'G'));
  c2.socks = qmz_common::config::Socks5Server{"http://proxy.example.net:3128", "user", "secret"};
  // Multiples of 3 get the value with quotes, 14 of the 40 entries. JSON must escape those quotes,
  // so both sides also pay for escaping and unescaping.
  for (int i = 0; i < 40; ++i)
    c2.options.emplace(fmt::format("option-key-{}", i), i % 3 ? "Y" : "custom \"value\" here");
  std::string out;
  write_data(Data::make<"SyncConfig">(SyncConfigPayload{c, c2}), out);
  return out;
}

// doc and out live inside the loop, so building and freeing the DOM count towards the time, as
// they do for data and out in BM_ReadWriteData.
void BM_NlohmannParseDump(benchmark::State& state) {
  const std::string text = sync_config_text();
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(text);
    std::string out = doc.dump();
    benchmark::DoNotOptimize(out.data());
  }
  // The text counts once per iteration although it is both read and written, here and in
  // BM_ReadWriteData, so the two throughputs compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ReadWriteData(benchmark::State& state) {
  const std::string text = sync_config_text();
  for (auto _ : state) {
    auto data = read_data(text);
    if (!data) {
      // SkipWithError does not leave the loop by itself; the break must follow, before data is
      // dereferenced.
      state.SkipWithError(data.error().message().c_str());
      break;
    }
    std::string out;
    // The trusted-devices string alone has 1,402 characters, so out has to grow past this
    // reservation within the timed part.
    out.reserve(128);
    write_data(*data, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_NlohmannParseDump)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadWriteData)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_benchmarks(argc, argv,
                               {{"read and rewrite / nlohmann parse and dump", "BM_ReadWriteData",
                                 "BM_NlohmannParseDump", bench::Measure::RealTime, "target <= 1.50"}});
}
