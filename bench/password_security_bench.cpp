// Encrypted-field sealing and opening of a 32-character secret against a raw
// crypto_secretbox_easy of the same bytes. Target: each within 3x of the raw call once
// the machine identity is cached; the ratios are printed after the table. The
// identity comes from a private file and HOME is a private directory, so the run
// reads and writes nothing of the machine's configuration.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_support.h"
#include "libs/port/fake_desktop/seams.h"
#include "libs/port/machine/machine.h"
#include "libs/qmz_common/src/machine/machine_uid.h"
#include "libs/qmz_common/src/password_security/password_security.h"

namespace {

const std::string kSecret = "0123456789abcdefghijklmnopqrstuv";

void BM_RawSecretbox(benchmark::State& state) {
  std::array<unsigned char, crypto_secretbox_KEYBYTES> key{};
  std::array<unsigned char, crypto_secretbox_NONCEBYTES> nonce{};
  randombytes_buf(key.data(), key.size());
  std::array<unsigned char, 32 + crypto_secretbox_MACBYTES> out{};
  for (auto _ : state) {
    crypto_secretbox_easy(out.data(), reinterpret_cast<const unsigned char*>(kSecret.data()),
                          kSecret.size(), nonce.data(), key.data());
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_FieldEncrypt(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qmz_common::encrypt_str_or_original(kSecret, "00"));
}

void BM_FieldDecrypt(benchmark::State& state) {
  const std::string stored = qmz_common::encrypt_str_or_original(kSecret, "00");
  for (auto _ : state) {
    auto field = qmz_common::decrypt_str_or_original(stored, "00");
    if (!field.decrypted) state.SkipWithError("field did not open");
    benchmark::DoNotOptimize(field);
  }
}

BENCHMARK(BM_RawSecretbox);
BENCHMARK(BM_FieldEncrypt);
BENCHMARK(BM_FieldDecrypt);

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/vantorel-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  ::setenv("HOME", dir.c_str(), 1);
  std::ofstream(dir / "identity") << "11111111-2222-3333-4444-555555555555\n";
  port::set_platform_uuid_source_for_tests(dir / "identity");
  (void)qmz_common::get_uuid();  // the identity is cached before anything is measured

  bench::run_benchmarks(argc, argv,
                        {{"field encrypt / raw secretbox", "BM_FieldEncrypt", "BM_RawSecretbox",
                          bench::Measure::CpuTime, "target <= 3.00"},
                         {"field decrypt / raw secretbox", "BM_FieldDecrypt", "BM_RawSecretbox",
                          bench::Measure::CpuTime, "target <= 3.00"}});
  std::filesystem::remove_all(dir);
  return 0;
}
