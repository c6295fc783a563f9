// TLS client sessions over any byte stream: a TCP connection, a proxy tunnel, or
// another TLS session (TLS inside TLS for a wss server behind an HTTPS proxy).
//
// ByteStreamIo presents a ByteStream as an asynchronous stream of the runtime, so
// that asio's TLS stream (and the WebSocket client) can run over it. TlsByteStream is
// such a session presented as a ByteStream again. Its try_ forms only hand out bytes
// already decrypted; they never write (a TLS record cannot be written halfway).
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>
#include <algorithm>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "libs/qmz_common/src/tcp/byte_stream.h"
#include "libs/qmz_common/src/tls/tls_config.h"

namespace qmz_common::tls {

class ByteStreamIo {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = ByteStreamIo;

  ByteStreamIo(executor_type executor, std::unique_ptr<ByteStream> inner)
      : executor_(std::move(executor)), inner_(std::move(inner)) {}
  ByteStreamIo(ByteStreamIo&&) noexcept = default;
  ByteStreamIo& operator=(ByteStreamIo&&) noexcept = default;

  executor_type get_executor() const noexcept { return executor_; }
  ByteStreamIo& lowest_layer() noexcept { return *this; }
  ByteStream& inner() noexcept { return *inner_; }
  // The error behind the last failed operation, with its own text.
  const std::optional<Error>& last_error() const noexcept { return last_error_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          const asio::mutable_buffer first = first_buffer(b);
          start(std::move(handler), [this, first](asio::cancellation_slot slot) {
            return inner_->read_some({static_cast<std::uint8_t*>(first.data()), first.size()}, slot);
          }, first.size(), true);
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          const asio::const_buffer from = gathered(b);
          start(std::move(handler), [this, from](asio::cancellation_slot slot) {
            return inner_->write_some({static_cast<const std::uint8_t*>(from.data()), from.size()}, slot);
          }, from.size(), false);
        },
        token, buffers);
  }

 private:
  // A header and its payload go out in one write (with Nagle's algorithm on, two
  // small writes would wait for the peer's delayed acknowledgement).
  template <class Buffers>
  asio::const_buffer gathered(const Buffers& buffers) {
    std::size_t parts = 0;
    asio::const_buffer only;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
      if (asio::const_buffer b(*it); b.size() > 0) {
        ++parts;
        only = b;
      }
    if (parts <= 1) return only;
    const std::size_t n = std::min<std::size_t>(asio::buffer_size(buffers), kMaxGather);
    write_scratch_.resize(n);
    asio::buffer_copy(asio::buffer(write_scratch_), buffers);
    return asio::buffer(write_scratch_);
  }
  static constexpr std::size_t kMaxGather = 64 * 1024;

  template <class Buffers>
  static auto first_buffer(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
      if (asio::buffer_size(*it) > 0) return *it;
    return *asio::buffer_sequence_begin(buffers);
  }

  boost::system::error_code code_of(const Result<std::size_t>& r, bool reading, std::size_t& n);

  template <class Handler, class Op>
  void start(Handler handler, Op op, std::size_t size, bool reading) {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler, executor_));
    if (size == 0) {
      asio::post(work.get_executor(), asio::append(std::move(handler), boost::system::error_code{},
                                                   std::size_t{0}));
      return;
    }
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::co_spawn(executor_, op(slot),
                   [this, reading, handler = std::move(handler), work = std::move(work)](
                       std::exception_ptr thrown, Result<std::size_t> r) mutable {
                     if (thrown) r = std::unexpected(Error("byte stream operation failed"));
                     std::size_t n = 0;
                     const auto ec = code_of(r, reading, n);
                     auto to = work.get_executor();
                     asio::dispatch(to, asio::append(std::move(handler), ec, n));
                   });
  }

  executor_type executor_;
  std::unique_ptr<ByteStream> inner_;
  std::optional<Error> last_error_;
  std::vector<std::uint8_t> write_scratch_;  // one write at a time
};

class TlsByteStream final : public ByteStream {
 public:
  TlsByteStream(ByteStreamIo io, asio::ssl::context& context) : ssl_(std::move(io), context) {}

  asio::ssl::stream<ByteStreamIo>& ssl() noexcept { return ssl_; }

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> into,
                                      asio::cancellation_slot slot) override;
  Task<Result<std::size_t>> write_some(std::span<const std::uint8_t> from,
                                       asio::cancellation_slot slot) override;
  Result<std::size_t> try_read_some(std::span<std::uint8_t> into) override;
  Result<std::size_t> try_write_some(std::span<const std::uint8_t> from) override;

 private:
  Error error_of(const boost::system::error_code& ec);

  asio::ssl::stream<ByteStreamIo> ssl_;
  bool at_end_ = false;
};

struct TlsConnectError {
  Error error;
  // The server's certificate was rejected (the only failure that may lead to a retry
  // accepting invalid certificates).
  bool certificate_rejected = false;
};

// The client handshake of `config` over `inner` for `server_name`; on failure every
// connection under it is closed.
Task<std::expected<std::unique_ptr<TlsByteStream>, TlsConnectError>> tls_connect(
    std::unique_ptr<ByteStream> inner, const TlsClientConfig& config, std::string_view server_name);

}  // namespace qmz_common::tls
