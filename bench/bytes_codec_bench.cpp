// Frame decoding against memcpy of the same bytes. Target: back-to-back 64 KiB frames
// decode at no less than half the memcpy rate. The ratio is printed as the counter
// "vs_memcpy" of the decode benchmark (rate of decode / rate of memcpy).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/bench_support.h"
#include "libs/qmz_common/src/bytes_codec/bytes_codec.h"

namespace {

using qmz_common::BytesCodec;
using qmz_common::BytesMut;

constexpr std::size_t kStream = 16 << 20;  // bytes per iteration

std::vector<std::uint8_t> framed_stream(std::size_t payload, std::size_t* frames) {
  BytesCodec codec;
  BytesMut out;
  std::vector<std::uint8_t> p(payload, 0x5A);
  *frames = 0;
  while (out.size() + payload + 4 <= kStream) {
    (void)codec.encode_frame(p, out);
    ++*frames;
  }
  return {out.data(), out.data() + out.size()};
}


void BM_Memcpy(benchmark::State& state) {
  std::size_t frames;
  const auto input = framed_stream(static_cast<std::size_t>(state.range(0)), &frames);
  std::vector<std::uint8_t> dst(input.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), input.data(), input.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

// The stream's view: bytes arrive in the read buffer (a copy, as a socket read is),
// then frames are split off until none is left.
void BM_Decode(benchmark::State& state) {
  std::size_t frames;
  const auto input = framed_stream(static_cast<std::size_t>(state.range(0)), &frames);
  for (auto _ : state) {
    BytesCodec codec;
    BytesMut in;
    in.append(input);
    std::size_t got = 0;
    while (true) {
      auto f = codec.decode_frame(in);
      if (!f || !*f) break;
      benchmark::DoNotOptimize((*f)->data());
      ++got;
    }
    if (got != frames) state.SkipWithError("frame count mismatch");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames));
  state.counters["frames_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * frames),
                         benchmark::Counter::kIsRate);
}

void BM_Encode(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 1);
  BytesCodec codec;
  BytesMut out(kStream + 16);
  for (auto _ : state) {
    out.clear();
    for (std::size_t n = 0; n + payload.size() + 4 <= kStream; n += payload.size() + 4)
      (void)codec.encode_frame(payload, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStream));
}

BENCHMARK(BM_Memcpy)->Arg(64 << 10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->Arg(64 << 10)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode)->Arg(64 << 10)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_benchmarks(argc, argv,
                               {{"decode of 64 KiB frames / memcpy", "BM_Decode/65536",
                                 "BM_Memcpy/65536", bench::Measure::BytesPerSecond,
                                 "target >= 0.50"}});
}
