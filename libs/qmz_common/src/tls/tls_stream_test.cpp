/*
 * Runs client TLS sessions over loopback TCP against an echo server living in the same process.
 * The fixture builds one self-signed certificate and server context, and serve queues a coroutine
 * that accepts a single connection and sends back five bytes. Each test then runs its client
 * coroutine through block_on with the same io_context, so server and client take turns on one
 * context. The acceptor and io_context belong to the test body and must outlive both coroutines,
 * which hold references to what they use.
 */
#include "libs/qmz_common/src/tls/tls_stream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "libs/qmz_common/src/tls/tls_test_support.h"

namespace qmz_common::tls {
namespace {

using namespace testing;
namespace ip = asio::ip;

// Sessions as byte streams: a self-signed server (no roots here) and a server that
// speaks TLS inside TLS, both answering with an echo.
class TlsStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = make_key();
    // Both names the clients ask for are listed, so the rejection test fails on the missing trust
    // and not on a name mismatch. The null issuer makes make_cert sign with the key itself.
    cert_ = make_cert({.common_name = "x", .alt_names = "DNS:localhost,IP:127.0.0.1"}, key_.get(),
                      nullptr, nullptr);
    // The asio context takes ownership of the raw SSL_CTX and frees it.
    server_.emplace(server_ctx(cert_.get(), key_.get()));
  }

  // Accepts one connection; `layers` TLS sessions inside each other; echoes 5 bytes.
  void serve(ip::tcp::acceptor& acceptor, int layers, int delay_ms = 0) {
    // serve returns before the coroutine has done its work, so layers and delay_ms are captured by
    // value. The acceptor and the fixture are captured by reference and have to stay alive.
    asio::co_spawn(acceptor.get_executor(), [&, layers, delay_ms]() -> Task<void> {
      using Outer = asio::ssl::stream<ip::tcp::socket>;
      Outer outer(co_await acceptor.async_accept(asio::use_awaitable), *server_);
      co_await outer.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      char echo[5];
      // One layer echoes on the outer session; another value goes on to a second handshake inside
      // it. delay_ms counts only in the one-layer case.
      if (layers == 1) {
        co_await asio::async_read(outer, asio::buffer(echo), asio::use_awaitable);
        // The float divisor keeps the fraction: 300 gives 0.3 s, where integer division would give
        // 0.
        if (delay_ms) co_await sleep_secs(delay_ms / 1000.0f);
        co_await asio::async_write(outer, asio::buffer(echo), asio::use_awaitable);
        co_return;
      }
      // The inner stream holds a reference to the outer one and sends its records through it.
      // Declared later, it is destroyed first.
      asio::ssl::stream<Outer&> inner(outer, *server_);
      co_await inner.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      co_await asio::async_read(inner, asio::buffer(echo), asio::use_awaitable);
      co_await asio::async_write(inner, asio::buffer(echo), asio::use_awaitable);
    }, asio::detached);
  }

  // A failed connect throws out of use_awaitable and does not come back as an error value, so
  // callers dereference the result unchecked.
  static Task<Result<std::unique_ptr<ByteStream>>> connect(ip::tcp::endpoint to) {
    ip::tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(to, asio::use_awaitable);
    co_return std::make_unique<TcpByteStream>(std::move(socket));
  }

  // Five bytes each way must match the buffer size in serve, or one side would wait for more.
  static Task<Result<std::string>> echo(ByteStream& stream) {
    const std::string hello = "hello";
    if (auto w = co_await write_all(stream, {reinterpret_cast<const std::uint8_t*>(hello.data()), 5}); !w)
      co_return std::unexpected(w.error());
    std::string got(5, '\0');
    if (auto r = co_await read_exact(stream, {reinterpret_cast<std::uint8_t*>(got.data()), 5}); !r)
      co_return std::unexpected(r.error());
    co_return got;
  }

  KeyPtr key_;
  CertPtr cert_;
  std::optional<asio::ssl::context> server_;
};

TEST_F(TlsStreamTest, TlsInsideTlsOverByteStreams) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, which the client learns from local_endpoint. The
  // acceptor listens from its construction, so a connect may come before the accept.
  ip::tcp::acceptor acceptor(io, {ip::address_v4::loopback(), 0});
  serve(acceptor, 2);
  auto outer_cfg = tls_client_config(true);
  auto inner_cfg = tls_client_config(true);
  ASSERT_TRUE(outer_cfg && inner_cfg);
  // The closure is a temporary that lives until the end of this full expression, so its reference
  // captures stay valid while block_on runs the task.
  const auto r = block_on(io, [&]() -> Task<Result<std::string>> {
    auto tcp = co_await connect(acceptor.local_endpoint());
    auto outer = co_await tls_connect(std::move(*tcp), *outer_cfg, "127.0.0.1");
    if (!outer) co_return std::unexpected(outer.error().error);
    // Ownership of the outer session moves into the inner one, so from here on only inner may be
    // used.
    auto inner = co_await tls_connect(std::move(*outer), *inner_cfg, "localhost");
    if (!inner) co_return std::unexpected(inner.error().error);
    co_return co_await echo(**inner);
  }());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "hello");
}

// A verifying handshake against the self-signed server, or against a peer that
// closes at once: only the former is a rejected certificate.
TEST_F(TlsStreamTest, RejectedCertificateIsToldApartFromAClosedConnection) {
  for (const bool closes : {false, true}) {
    asio::io_context io;
    ip::tcp::acceptor acceptor(io, {ip::address_v4::loopback(), 0});
    if (closes) {
      asio::co_spawn(io, [&]() -> Task<void> {
        auto s = co_await acceptor.async_accept(asio::use_awaitable);
        s.close();
      }, asio::detached);
    } else {
      serve(acceptor, 1);
    }
    auto verifying = tls_client_config(false);
    ASSERT_TRUE(verifying);
    const auto r = block_on(io, [&]() -> Task<std::expected<std::unique_ptr<TlsByteStream>, TlsConnectError>> {
      auto tcp = co_await connect(acceptor.local_endpoint());
      co_return co_await tls_connect(std::move(*tcp), *verifying, "localhost");
    }());
    ASSERT_FALSE(r);
    // With closes false the flag must be true; with closes true the handshake fails too, but the
    // flag must be false.
    EXPECT_EQ(r.error().certificate_rejected, !closes);
    if (!closes)
      EXPECT_EQ(r.error().error.message(), "certificate verify failed: self-signed certificate");
  }
}

// A read bounded by a deadline that passes loses nothing: the echo arrives at the
// next read.
TEST_F(TlsStreamTest, ExpiredReadKeepsTheSession) {
  asio::io_context io;
  ip::tcp::acceptor acceptor(io, {ip::address_v4::loopback(), 0});
  // The echo is held back 300 ms and the first read gives up after 50 ms, which leaves a wide
  // margin for the deadline to pass first.
  serve(acceptor, 1, 300);
  auto cfg = tls_client_config(true);
  ASSERT_TRUE(cfg);
  const auto r = block_on(io, [&]() -> Task<Result<std::string>> {
    auto tcp = co_await connect(acceptor.local_endpoint());
    auto tls = co_await tls_connect(std::move(*tcp), *cfg, "127.0.0.1");
    if (!tls) co_return std::unexpected(tls.error().error);
    ByteStream& s = **tls;
    const std::string hello = "hello";
    co_await write_all(s, {reinterpret_cast<const std::uint8_t*>(hello.data()), 5});
    std::string got(5, '\0');
    auto early = co_await timeout_after_ms(read_exact(s, {reinterpret_cast<std::uint8_t*>(got.data()), 5}), 50);
    // An early success or a different error returns a text other than "hello", so the final
    // comparison fails.
    if (early || early.error() != deadline_elapsed()) co_return std::string("no time-out");
    if (auto rest = co_await read_exact(s, {reinterpret_cast<std::uint8_t*>(got.data()), 5}); !rest)
      co_return std::unexpected(rest.error());
    co_return got;
  }());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "hello");
}

}  // namespace
}  // namespace qmz_common::tls
