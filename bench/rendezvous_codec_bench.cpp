// The rendezvous message codec against protobuf's generated C++ for the same schema,
// measured in the same run. Two envelopes: the server's 217-byte key exchange (one
// signed key, a version, signed parameters) and an HTTP proxy request with 8 headers
// and a 4 KiB body. Target: serialising and parsing each take at most twice the time
// of protobuf's.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "libs/qmz_common/src/rendezvous/message.h"
#include "rendezvous.pb.h"

namespace {

namespace rz = qmz_common::rendezvous;
namespace pb = vantorel::rendezvous;

// Builds the small envelope in two layers: the parameters are serialised on their own first, then
// carried as plain bytes at the end of signed_params. Fixed fill bytes stand where signatures and
// keys would be, since only sizes and structure matter here; nothing is signed.
rz::RendezvousEnvelope key_exchange() {
  rz::SignedKeyExchangeParams params;
  params.key = rz::Blob(32, 0x42);
  params.version = 1;
  const auto inner = rz::serialize_signed_key_exchange_params(params).value();
  rz::RendezvousEnvelope e;
  // emplace makes this member the active one and returns a reference into e, so filling k fills
  // the envelope that is returned.
  auto& k = e.member.emplace<rz::RendezvousEnvelope::kKeyExchangeMessage>();
  k.keys.push_back(rz::Blob(96, 0x17));  // signature and box key
  k.version = 1;
  k.signed_params = rz::Blob(64, 0x23);  // signature, label, parameters
  k.signed_params.insert(k.signed_params.end(), rz::kSignedParamsLabel.begin(),
                         rz::kSignedParamsLabel.end());
  k.signed_params.insert(k.signed_params.end(), inner.begin(), inner.end());
  return e;
}

// The large case: the body's 4,096 bytes far outweigh the eight header values, which add 8 * 24 =
// 192 bytes, so bulk copying weighs more here than in the key exchange.
rz::RendezvousEnvelope http_request() {
  rz::RendezvousEnvelope e;
  auto& r = e.member.emplace<rz::RendezvousEnvelope::kHttpProxyRequest>();
  r.method = "POST";
  r.url = "/api/switch-grant";
  const char* names[] = {"Content-Type", "Accept", "Authorization", "User-Agent",
                         "X-Request-Id", "Accept-Language", "Cache-Control", "Connection"};
  for (const char* name : names) {
    // h refers into r.headers and is used only until the next emplace_back, which may move the
    // elements.
    auto& h = r.headers.emplace_back();
    h.name = name;
    h.value = std::string(24, 'v');
  }
  r.body = rz::Blob(4096, 0x61);
  return e;
}

// Both encodings are made once, on the first call, and last until the program ends, so the
// returned reference stays valid. Callers fetch it before their timed loops, which keeps this work
// out of the measurement. 0 selects the key exchange, any other value the HTTP request.
const std::vector<std::uint8_t>& wire(int which) {
  static const auto kx = rz::serialize_rendezvous_message(key_exchange()).value();
  static const auto http = rz::serialize_rendezvous_message(http_request()).value();
  return which == 0 ? kx : http;
}

// The envelope is built once outside the loop; each pass times only serialisation and the
// allocation and release of its result.
void BM_Ours_Serialize(benchmark::State& state) {
  const auto envelope = state.range(0) == 0 ? key_exchange() : http_request();
  // Guards the premise of the small case: if a change to key_exchange or the codec alters the
  // encoded size, the run reports an error instead of a ratio for a different message.
  if (state.range(0) == 0 && wire(0).size() != 217) state.SkipWithError("not 217 bytes");
  for (auto _ : state) {
    auto out = rz::serialize_rendezvous_message(envelope);
    benchmark::DoNotOptimize(out->data());
  }
}

// The protobuf message is filled by parsing our own encoding, so both serialisers start from the
// same field values without a second hand-written builder.
void BM_Protobuf_Serialize(benchmark::State& state) {
  const auto& bytes = wire(static_cast<int>(state.range(0)));
  pb::RendezvousEnvelope envelope;
  envelope.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  for (auto _ : state) {
    // A new string per pass matches our serialiser, which also returns a fresh buffer each time.
    std::string out = envelope.SerializeAsString();
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_Ours_Parse(benchmark::State& state) {
  const auto& bytes = wire(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto envelope = rz::parse_rendezvous_message(bytes);
    benchmark::DoNotOptimize(&*envelope);
  }
}

void BM_Protobuf_Parse(benchmark::State& state) {
  const auto& bytes = wire(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Declared inside the loop on purpose: a reused message could keep its allocated memory
    // between parses, while our parser returns a new envelope each time. Construction and
    // destruction are therefore timed on both sides.
    pb::RendezvousEnvelope envelope;
    const bool ok = envelope.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(&envelope);
  }
}

// Argument 0: the key-exchange envelope; 1: the HTTP proxy request.
BENCHMARK(BM_Ours_Serialize)->Arg(0)->Arg(1);
// Each Arg value becomes a name suffix, as in BM_Protobuf_Serialize/0, and main looks the results
// up by those full names.
BENCHMARK(BM_Protobuf_Serialize)->Arg(0)->Arg(1);
BENCHMARK(BM_Ours_Parse)->Arg(0)->Arg(1);
BENCHMARK(BM_Protobuf_Parse)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
  const std::string target = "target <= 2.00";
  // Each row pairs our benchmark with protobuf's for the same argument. Under the 2.00 target, a
  // protobuf parse of 1 microsecond allows ours up to 2.
  return bench::run_benchmarks(
      argc, argv,
      {{"serialise key exchange / protobuf", "BM_Ours_Serialize/0", "BM_Protobuf_Serialize/0",
        bench::Measure::CpuTime, target},
       {"parse key exchange / protobuf", "BM_Ours_Parse/0", "BM_Protobuf_Parse/0",
        bench::Measure::CpuTime, target},
       {"serialise http request / protobuf", "BM_Ours_Serialize/1", "BM_Protobuf_Serialize/1",
        bench::Measure::CpuTime, target},
       {"parse http request / protobuf", "BM_Ours_Parse/1", "BM_Protobuf_Parse/1",
        bench::Measure::CpuTime, target}});
}
