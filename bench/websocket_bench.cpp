// Round trip of a 1 KiB frame over WsTransport with a directional (mode 1) cipher to
// an in-process Beast echo peer on loopback (the peer opens and reseals each frame),
// against a raw TCP ping-pong of the same sealed bytes. Both echo peers run on a
// thread of their own. Target: the WebSocket round trip takes at most 2.5 times the
// raw one; the ratio is printed after the table.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "bench/bench_support.h"
#include "libs/qmz_common/src/helpers/async.h"
#include "libs/qmz_common/src/tcp/stream_cipher.h"
#include "libs/qmz_common/src/websocket/ws_transport.h"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using qmz_common::StreamCipher;
using qmz_common::Task;
using qmz_common::TcpEndpoint;

constexpr std::size_t kPayload = 1024;

StreamCipher cipher(bool is_client) {
  const qmz_common::KeyExchangeTranscript transcript{std::vector<std::uint8_t>(32, 1),
                                                     std::vector<std::uint8_t>(32, 2), 1, 1};
  qmz_common::StreamKey secret;
  secret.fill(7);
  return *qmz_common::derive_directional_keys(secret, is_client, transcript);
}

void BM_RawTcpPingPong(benchmark::State& state) {
  auto c = cipher(true);
  const auto sealed = qmz_common::encrypt_frame(c, std::vector<std::uint8_t>(kPayload, 0x5a));
  int fds[2];
  if (!bench::tcp_pair(fds)) {
    state.SkipWithError("tcp pair");
    return;
  }
  bench::raw_ping_pong(state, fds[0], fds[1], {reinterpret_cast<const char*>(sealed.data()), sealed.size()});
  ::close(fds[0]);
  ::close(fds[1]);
}

// The peer: accepts one WebSocket, opens every binary message and sends it back sealed.
void beast_echo(asio::ip::tcp::acceptor& acceptor) {
  websocket::stream<asio::ip::tcp::socket> ws(acceptor.accept());
  ws.next_layer().set_option(asio::ip::tcp::no_delay(true));
  boost::system::error_code ec;
  ws.accept(ec);
  if (ec) return;
  ws.binary(true);
  auto mine = cipher(false);
  boost::beast::flat_buffer buffer;
  while (true) {
    buffer.clear();
    ws.read(buffer, ec);
    if (ec) return;
    const auto data = buffer.cdata();
    auto frame = qmz_common::Bytes::copy_from(
        std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data.data()), data.size()));
    if (!qmz_common::decrypt_frame(mine, frame)) return;
    const auto sealed = qmz_common::encrypt_frame(mine, frame.span());
    ws.write(asio::buffer(sealed), ec);
    if (ec) return;
  }
}

Task<void> ping(qmz_common::WsTransport& ws, benchmark::State& state) {
  const std::vector<std::uint8_t> payload(kPayload, 0x5a);
  for (auto _ : state) {
    if (!co_await ws.send(payload)) {
      state.SkipWithError("send failed");
      break;
    }
    auto reply = co_await ws.next();
    if (!reply || !*reply || (*reply)->size() != kPayload) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
}

void BM_SealedWebSocketRoundTrip(benchmark::State& state) {
  asio::io_context peer_runtime(1), runtime(1);
  asio::ip::tcp::acceptor acceptor(peer_runtime, TcpEndpoint(asio::ip::address_v4::loopback(), 0));
  std::thread echo([&] { beast_echo(acceptor); });
  {
    auto ws = qmz_common::block_on(
        runtime, qmz_common::connect_websocket(
                     "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/",
                     std::nullopt, 5000));
    if (!ws) {
      state.SkipWithError("connect");
    } else {
      ws->cipher() = cipher(true);
      qmz_common::block_on(runtime, ping(*ws, state));
    }
  }  // dropping the transport ends the peer
  echo.join();
}

BENCHMARK(BM_RawTcpPingPong)->UseRealTime();
BENCHMARK(BM_SealedWebSocketRoundTrip)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::run_benchmarks(argc, argv,
                               {{"sealed WsTransport round trip / raw TCP ping-pong",
                                 "BM_SealedWebSocketRoundTrip/real_time", "BM_RawTcpPingPong/real_time",
                                 bench::Measure::RealTime, "target <= 2.50"}});
}
