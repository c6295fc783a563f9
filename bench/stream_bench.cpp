// Round trip of a 1 KiB frame over two FramedTcpStreams on loopback, both with
// directional (mode 1) ciphers, against a raw TCP ping-pong of the same sealed frame
// bytes. In both, the echo peer runs on a thread of its own. Target: the framed,
// sealed round trip takes at most twice the raw one; the ratio is printed after the
// table.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bench/bench_support.h"
#include "libs/qmz_common/src/helpers/async.h"
#include "libs/qmz_common/src/tcp/stream_cipher.h"
#include "libs/qmz_common/src/tcp/tcp.h"

namespace {

namespace asio = boost::asio;
using qmz_common::FramedTcpStream;
using qmz_common::StreamCipher;
using qmz_common::Task;
using qmz_common::TcpEndpoint;

// Also the size ping demands of each reply, so the raw frame and the framed payload stay
// comparable only while both use it.
constexpr std::size_t kPayload = 1024;

qmz_common::KeyExchangeTranscript transcript() {
  return {std::vector<std::uint8_t>(32, 1), std::vector<std::uint8_t>(32, 2), 1, 1};
}

// Both ends derive from the same secret and transcript and differ only in is_client, which pairs
// one end's sending direction with the other's receiving one. Changing either input for one end
// alone would stop frames from opening.
StreamCipher cipher(bool is_client) {
  qmz_common::StreamKey secret;
  secret.fill(7);
  return *qmz_common::derive_directional_keys(secret, is_client, transcript());
}

// Seals and frames the payload once, before timing starts, so the raw run carries the same
// overhead bytes but spends no time on encryption.
std::vector<std::uint8_t> sealed_frame() {
  auto c = cipher(true);
  const std::vector<std::uint8_t> payload(kPayload, 0x5a);
  const auto sealed = qmz_common::encrypt_frame(c, payload);
  qmz_common::BytesMut out;
  (void)qmz_common::BytesCodec().encode_frame(sealed, out);
  return {out.data(), out.data() + out.size()};
}

void BM_RawTcpPingPong(benchmark::State& state) {
  const auto bytes = sealed_frame();
  int fds[2];
  if (!bench::tcp_pair(fds)) {
    state.SkipWithError("tcp pair");
    return;
  }
  bench::raw_ping_pong(state, fds[0], fds[1],
                       {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  ::close(fds[0]);
  ::close(fds[1]);
}

// Ends on a read error, end of stream or failed send. It holds only a reference, so the stream
// must outlive the coroutine.
Task<void> echo_peer(FramedTcpStream& stream) {
  while (true) {
    auto next = co_await stream.next();
    if (!next || !*next) co_return;
    if (!co_await stream.send((*next)->span())) co_return;
  }
}

// Keeps one frame in flight: the next send waits for the reply, so one iteration is one full round
// trip.
Task<void> ping(FramedTcpStream& stream, benchmark::State& state) {
  const std::vector<std::uint8_t> payload(kPayload, 0x5a);
  for (auto _ : state) {
    if (!co_await stream.send(payload)) {
      state.SkipWithError("send failed");
      break;
    }
    auto reply = co_await stream.next();
    if (!reply || !*reply || (*reply)->size() != kPayload) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
}

void framed_round_trip(benchmark::State& state, bool sealed) {
  asio::io_context peer_runtime(1), runtime(1);
  asio::ip::tcp::acceptor acceptor(peer_runtime, TcpEndpoint(asio::ip::address_v4::loopback(), 0));
  // The kernel completes the handshake from the listen queue, so this can finish before accept is
  // called on the same thread.
  auto client = qmz_common::block_on(
      runtime, qmz_common::tcp_connect_addrs(acceptor.local_endpoint(), std::nullopt, 1000));
  auto accepted = acceptor.accept();
  if (!client) {
    state.SkipWithError("connect");
    return;
  }
  accepted.set_option(asio::ip::tcp::no_delay(true));
  // Read before the socket is moved into the stream below.
  const auto local = accepted.local_endpoint();
  std::optional<FramedTcpStream> server;
  server.emplace(std::make_unique<qmz_common::TcpByteStream>(std::move(accepted)), local);
  if (sealed) {
    server->cipher() = cipher(false);
    client->cipher() = cipher(true);
  }
  // Queued before the thread starts, because run returns at once on a context without work.
  asio::co_spawn(peer_runtime, echo_peer(*server), asio::detached);
  std::thread echo([&] { peer_runtime.run(); });
  {
    // Moved into this block because client itself lives until the function returns; the socket has
    // to close before the join, or the peer would keep waiting for a frame.
    FramedTcpStream stream = std::move(*client);
    asio::co_spawn(runtime, ping(stream, state), asio::detached);
    runtime.run();
  }  // closing our end ends the peer
  echo.join();
}

void BM_SealedFramedTcpRoundTrip(benchmark::State& state) { framed_round_trip(state, true); }
// The same without ciphers: how much of the difference the sealing takes.
void BM_PlainFramedTcpRoundTrip(benchmark::State& state) { framed_round_trip(state, false); }

// Wall time counts the wait for the echo thread, which this thread's CPU time would miss. It also
// adds the "/real_time" suffix that main's names must match.
BENCHMARK(BM_RawTcpPingPong)->UseRealTime();
BENCHMARK(BM_SealedFramedTcpRoundTrip)->UseRealTime();
BENCHMARK(BM_PlainFramedTcpRoundTrip)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Each row divides its first benchmark by its second: 36 us sealed over 20 us raw would give
  // 1.80, within the target.
  return bench::run_benchmarks(argc, argv,
                               {{"sealed FramedTcpStream round trip / raw TCP ping-pong",
                                 "BM_SealedFramedTcpRoundTrip/real_time", "BM_RawTcpPingPong/real_time",
                                 bench::Measure::RealTime, "target <= 2.00"},
                                {"plain FramedTcpStream round trip / raw TCP ping-pong",
                                 "BM_PlainFramedTcpRoundTrip/real_time", "BM_RawTcpPingPong/real_time",
                                 bench::Measure::RealTime, "for comparison"}});
}
