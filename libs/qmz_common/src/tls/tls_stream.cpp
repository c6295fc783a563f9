/*
 * Translates results between the project's byte streams and asio's TLS stream, in both directions.
 * Going up into asio, a failure of the wrapped stream becomes an error code while the full error
 * is kept beside it. Coming back out, a code that matches the kept error is exchanged for it, and
 * others get a readable TLS text. tls_connect hands out a session only after its handshake has
 * succeeded.
 */
#include "libs/qmz_common/src/tls/tls_stream.h"

#include <openssl/ssl.h>

#include <boost/asio/ssl/error.hpp>

namespace qmz_common::tls {

boost::system::error_code ByteStreamIo::code_of(const Result<std::size_t>& r, bool reading,
                                                std::size_t& n) {
  if (r) {
    n = *r;
    // The TLS layer reads the end of the stream as an error code.
    if (reading && n == 0) return asio::error::eof;
    return {};
  }
  // Kept because an error code cannot carry the text; a later success does not clear it.
  last_error_ = r.error();
  // An error without a system code travels as io_error, which error_of recognises on the way back.
  if (r.error().os_code() != 0)
    return boost::system::error_code(r.error().os_code(), boost::system::system_category());
  return boost::system::errc::make_error_code(boost::system::errc::io_error);
}

Error TlsByteStream::error_of(const boost::system::error_code& ec) {
  const auto& below = ssl_.next_layer().last_error();
  // Numbers are compared only within the system category; -1 stands in for codes of other
  // categories, whose equal number would mean something else.
  if (below && below->os_code() == (ec.category() == boost::system::system_category() ? ec.value() : -1))
    return *below;
  if (below && ec == boost::system::errc::io_error) return *below;
  return tls_handshake_error(ec, ssl_.native_handle());
}

Task<Result<std::size_t>> TlsByteStream::read_some(std::span<std::uint8_t> into,
                                                   asio::cancellation_slot slot) {
  // The end is remembered, so later reads give 0 without touching the session.
  if (at_end_ || into.empty()) co_return std::size_t{0};
  auto [ec, n] = co_await ssl_.async_read_some(
      asio::buffer(into.data(), into.size()),
      asio::bind_cancellation_slot(slot, asio::as_tuple(asio::use_awaitable)));
  if (!ec) co_return n;
  // A close_notify or a bare end of the connection both end the stream.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    at_end_ = true;
    co_return std::size_t{0};
  }
  co_return std::unexpected(error_of(ec));
}

Task<Result<std::size_t>> TlsByteStream::write_some(std::span<const std::uint8_t> from,
                                                    asio::cancellation_slot slot) {
  auto [ec, n] = co_await ssl_.async_write_some(
      asio::buffer(from.data(), from.size()),
      asio::bind_cancellation_slot(slot, asio::as_tuple(asio::use_awaitable)));
  if (ec) co_return std::unexpected(error_of(ec));
  co_return n;
}

Result<std::size_t> TlsByteStream::try_read_some(std::span<std::uint8_t> into) {
  if (at_end_) return std::size_t{0};
  SSL* ssl = ssl_.native_handle();
  // SSL_pending counts bytes already decrypted; with none, reading could need the connection
  // below.
  if (into.empty() || SSL_pending(ssl) <= 0) return fail(ErrorKind::WouldBlock, "operation would block");
  std::size_t n = 0;
  if (SSL_read_ex(ssl, into.data(), into.size(), &n) != 1)
    return fail(ErrorKind::WouldBlock, "operation would block");
  return n;
}

Result<std::size_t> TlsByteStream::try_write_some(std::span<const std::uint8_t>) {
  return fail(ErrorKind::WouldBlock, "operation would block");
}

Task<std::expected<std::unique_ptr<TlsByteStream>, TlsConnectError>> tls_connect(
    std::unique_ptr<ByteStream> inner, const TlsClientConfig& config, std::string_view server_name) {
  auto executor = co_await asio::this_coro::executor;
  // The context handle is shared by reference count; the session keeps its own.
  auto& context = const_cast<TlsClientConfig&>(config).context();
  auto stream = std::make_unique<TlsByteStream>(ByteStreamIo(executor, std::move(inner)), context);
  auto done = co_await tls_client_handshake(stream->ssl(), config, server_name);
  if (done) co_return std::move(stream);
  // Asked while the stream still exists: on failure it is destroyed with this coroutine, along
  // with the connection it owns.
  const bool rejected = certificate_verification_failed(stream->ssl().native_handle());
  Error error = done.error();
  const auto& below = stream->ssl().next_layer().last_error();
  // A failure of the connection underneath keeps its own text.
  if (below && !rejected) error = *below;
  co_return std::unexpected(TlsConnectError{std::move(error), rejected});
}

}  // namespace qmz_common::tls
