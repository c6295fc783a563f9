// The byte stream under a framed TCP stream: a TCP connection, or a tunnel through a
// proxy (bytes that arrived with the proxy's reply come first). Reads and writes take
// a cancellation slot; a cancelled operation has moved no bytes, so a read bounded by
// a deadline never loses data. The try_ forms never wait: WouldBlock when nothing can
// move now. A stream belongs to one task at a time, on one runtime thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/ip/tcp.hpp>

#include "libs/qmz_common/src/bytes/bytes.h"
#include "libs/qmz_common/src/error/error.h"
#include "libs/qmz_common/src/helpers/async.h"

namespace qmz_common {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Some bytes into `into` (at least one), or 0 at the end of the stream.
  virtual Task<Result<std::size_t>> read_some(std::span<std::uint8_t> into,
                                              asio::cancellation_slot slot) = 0;
  virtual Task<Result<std::size_t>> write_some(std::span<const std::uint8_t> from,
                                               asio::cancellation_slot slot) = 0;
  virtual Result<std::size_t> try_read_some(std::span<std::uint8_t> into) = 0;
  virtual Result<std::size_t> try_write_some(std::span<const std::uint8_t> from) = 0;
};

class TcpByteStream final : public ByteStream {
 public:
  explicit TcpByteStream(asio::ip::tcp::socket socket);

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> into,
                                      asio::cancellation_slot slot) override;
  Task<Result<std::size_t>> write_some(std::span<const std::uint8_t> from,
                                       asio::cancellation_slot slot) override;
  Result<std::size_t> try_read_some(std::span<std::uint8_t> into) override;
  Result<std::size_t> try_write_some(std::span<const std::uint8_t> from) override;

  asio::ip::tcp::socket& socket() noexcept { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
  // The peer's end is final; the runtime would wait for a new readiness edge.
  bool at_end_ = false;
};

// A stream with bytes already read from it in front (what a handshake read past its
// end).
class BufferedByteStream final : public ByteStream {
 public:
  BufferedByteStream(std::unique_ptr<ByteStream> inner, BytesMut pending);

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> into,
                                      asio::cancellation_slot slot) override;
  Task<Result<std::size_t>> write_some(std::span<const std::uint8_t> from,
                                       asio::cancellation_slot slot) override;
  Result<std::size_t> try_read_some(std::span<std::uint8_t> into) override;
  Result<std::size_t> try_write_some(std::span<const std::uint8_t> from) override;

 private:
  std::size_t take_pending(std::span<std::uint8_t> into) noexcept;

  std::unique_ptr<ByteStream> inner_;
  BytesMut pending_;
};

// These two are cancelled by the cancellation of the task that awaits them.
// Reads until `into` is full; UnexpectedEof "early eof" when the stream ends first.
Task<Result<>> read_exact(ByteStream& stream, std::span<std::uint8_t> into);
// Writes all of `from`; WriteZero when a write takes nothing.
Task<Result<>> write_all(ByteStream& stream, std::span<const std::uint8_t> from);

}  // namespace qmz_common
