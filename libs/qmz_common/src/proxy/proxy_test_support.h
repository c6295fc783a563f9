// A loopback peer for the proxy handshakes: the client side as a ByteStream, the
// peer side run by a coroutine of the test on the same runtime.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "libs/qmz_common/src/tcp/byte_stream.h"
#include "libs/qmz_common/src/tcp/tcp.h"

namespace qmz_common::testing {

using asio::ip::tcp;
using Peer = std::function<Task<void>(tcp::socket)>;

// Runs `client` against a connection whose other end `peer` serves.
template <class R>
R with_peer(Peer peer, std::function<Task<R>(std::unique_ptr<ByteStream>)> client) {
  asio::io_context runtime;
  return block_on(runtime, [&]() -> Task<R> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, TcpEndpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket socket(ex);
    co_await socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    auto accepted = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(ex, peer(std::move(accepted)), asio::detached);
    co_return co_await client(std::make_unique<TcpByteStream>(std::move(socket)));
  }());
}

// Reads up to and including `delimiter`; what came in goes to `seen`.
inline Task<void> read_until_text(tcp::socket& s, std::string delimiter, std::string& seen) {
  asio::streambuf buf;
  // A read that ends early keeps what came in.
  (void)co_await asio::async_read_until(s, buf, delimiter, asio::as_tuple(asio::use_awaitable));
  seen.assign(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + buf.size());
}

inline Task<void> write_text(tcp::socket& s, std::string text) {
  co_await asio::async_write(s, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
}

}  // namespace qmz_common::testing
