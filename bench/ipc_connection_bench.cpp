// Round trip of a small Data message over a pair of IpcConnections against a raw
// Unix-socket ping-pong of the same frame bytes. In both, an echo peer runs on a
// thread of its own, as the service and its client are two processes. Target: the
// IpcConnection round trip takes at most twice the raw one; the ratio is printed
// after the table.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bench/bench_support.h"
#include "libs/port/socket/socket.h"
#include "libs/qmz_common/src/helpers/async.h"
#include "src/ipc/connection.h"

namespace {

namespace asio = boost::asio;
using libvantorel::ipc::Data;
using libvantorel::ipc::IpcConnection;
using qmz_common::Task;

Data message() { return Data::make<"SyncConfig">(std::nullopt); }

std::string framed_message() {
  std::string text;
  libvantorel::ipc::write_data(message(), text);
  qmz_common::BytesMut out;
  (void)qmz_common::BytesCodec().encode_frame(
      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, out);
  return {reinterpret_cast<const char*>(out.data()), out.size()};
}

void BM_RawUnixPingPong(benchmark::State& state) {
  const std::string bytes = framed_message();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  bench::raw_ping_pong(state, fds[0], fds[1], bytes);
  ::close(fds[0]);
  ::close(fds[1]);
}

Task<void> echo_peer(IpcConnection connection) {
  while (true) {
    auto next = co_await connection.next();
    if (!next || !*next) co_return;
    if (!co_await connection.send(**next)) co_return;
  }
}

Task<void> ping(IpcConnection& connection, benchmark::State& state) {
  const Data request = message();
  for (auto _ : state) {
    if (!co_await connection.send(request)) {
      state.SkipWithError("ipc send failed");
      break;
    }
    auto reply = co_await connection.next();
    if (!reply || !*reply) {
      state.SkipWithError("ipc round trip failed");
      break;
    }
  }
}

void BM_IpcConnectionRoundTrip(benchmark::State& state) {
  auto fds = port::unix_stream_pair();
  if (!fds) {
    state.SkipWithError("socketpair");
    return;
  }
  asio::io_context peer_runtime(1);
  auto peer = qmz_common::IpcStream::adopt(peer_runtime.get_executor(), std::move((*fds)[1]));
  asio::co_spawn(peer_runtime, echo_peer(IpcConnection(std::move(*peer))), asio::detached);
  std::thread echo([&] { peer_runtime.run(); });

  asio::io_context runtime(1);
  auto own = qmz_common::IpcStream::adopt(runtime.get_executor(), std::move((*fds)[0]));
  {
    IpcConnection connection(std::move(*own));
    asio::co_spawn(runtime, ping(connection, state), asio::detached);
    runtime.run();
  }  // closing our end ends the peer
  echo.join();
}

BENCHMARK(BM_RawUnixPingPong)->UseRealTime();
BENCHMARK(BM_IpcConnectionRoundTrip)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::run_benchmarks(argc, argv,
                               {{"IpcConnection round trip / raw ping-pong",
                                 "BM_IpcConnectionRoundTrip/real_time", "BM_RawUnixPingPong/real_time",
                                 bench::Measure::RealTime, "target <= 2.00"}});
}
