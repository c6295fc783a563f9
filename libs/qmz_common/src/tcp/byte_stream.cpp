/*
 * Moves raw bytes over a TCP socket, either waiting in a coroutine or trying once without waiting,
 * and reports both ways in one result form in which a read of 0 marks the end. A second stream can
 * stand in front of another and hands out bytes that were read too early before it asks the inner
 * one. The two helpers at the end loop over short reads and writes and work on either stream
 * through the common interface.
 */
#include "libs/qmz_common/src/tcp/byte_stream.h"

#include <algorithm>
#include <cstring>

namespace qmz_common {

namespace {

// Brings a synchronous socket call into the form the coroutine methods return: would_block and
// try_again become WouldBlock, eof becomes a count of 0, and other errors are converted.
Result<std::size_t> sync_result(const boost::system::error_code& ec, std::size_t n) {
  if (ec == asio::error::would_block || ec == asio::error::try_again)
    return fail(ErrorKind::WouldBlock, "operation would block");
  if (ec == asio::error::eof) return std::size_t{0};
  if (ec) return std::unexpected(error_from(ec));
  return n;
}

}  // namespace

TcpByteStream::TcpByteStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  boost::system::error_code ignored;
  // The try_ methods depend on this mode: with it set, Asio's synchronous calls report would_block
  // instead of waiting.
  socket_.non_blocking(true, ignored);
}

Task<Result<std::size_t>> TcpByteStream::read_some(std::span<std::uint8_t> into,
                                                   asio::cancellation_slot slot) {
  if (at_end_) co_return std::size_t{0};
  auto [ec, n] = co_await socket_.async_read_some(
      asio::buffer(into.data(), into.size()),
      asio::bind_cancellation_slot(slot, asio::as_tuple(asio::use_awaitable)));
  // A count of 0 without an error means the end only if there was room to read into; an empty span
  // also yields 0 and must not set at_end_.
  if (ec == asio::error::eof || (!ec && n == 0 && !into.empty())) {
    at_end_ = true;
    co_return std::size_t{0};
  }
  if (ec) co_return std::unexpected(error_from(ec));
  co_return n;
}

Task<Result<std::size_t>> TcpByteStream::write_some(std::span<const std::uint8_t> from,
                                                    asio::cancellation_slot slot) {
  auto [ec, n] = co_await socket_.async_write_some(
      asio::buffer(from.data(), from.size()),
      asio::bind_cancellation_slot(slot, asio::as_tuple(asio::use_awaitable)));
  if (ec) co_return std::unexpected(error_from(ec));
  co_return n;
}

Result<std::size_t> TcpByteStream::try_read_some(std::span<std::uint8_t> into) {
  if (at_end_) return std::size_t{0};
  boost::system::error_code ec;
  const std::size_t n = socket_.read_some(asio::buffer(into.data(), into.size()), ec);
  // Recorded before sync_result turns eof into a plain 0, which no longer tells the cause.
  if (ec == asio::error::eof) at_end_ = true;
  return sync_result(ec, n);
}

Result<std::size_t> TcpByteStream::try_write_some(std::span<const std::uint8_t> from) {
  boost::system::error_code ec;
  const std::size_t n = socket_.write_some(asio::buffer(from.data(), from.size()), ec);
  return sync_result(ec, n);
}

BufferedByteStream::BufferedByteStream(std::unique_ptr<ByteStream> inner, BytesMut pending)
    : inner_(std::move(inner)), pending_(std::move(pending)) {}

// Copies out what fits and drops it from the front. With 5 bytes pending and room for 3, the first
// call gives 3, the next 2, and then pending_ is empty.
std::size_t BufferedByteStream::take_pending(std::span<std::uint8_t> into) noexcept {
  const std::size_t n = std::min(into.size(), pending_.size());
  if (n > 0) std::memcpy(into.data(), pending_.data(), n);
  pending_.advance(n);
  return n;
}

Task<Result<std::size_t>> BufferedByteStream::read_some(std::span<std::uint8_t> into,
                                                        asio::cancellation_slot slot) {
  // A short count is returned rather than topped up from inner_, so bytes already in hand never
  // wait for the network.
  if (!pending_.empty()) co_return take_pending(into);
  co_return co_await inner_->read_some(into, slot);
}

Task<Result<std::size_t>> BufferedByteStream::write_some(std::span<const std::uint8_t> from,
                                                         asio::cancellation_slot slot) {
  return inner_->write_some(from, slot);
}

Result<std::size_t> BufferedByteStream::try_read_some(std::span<std::uint8_t> into) {
  if (!pending_.empty()) return take_pending(into);
  return inner_->try_read_some(into);
}

Result<std::size_t> BufferedByteStream::try_write_some(std::span<const std::uint8_t> from) {
  return inner_->try_write_some(from);
}

Task<Result<>> read_exact(ByteStream& stream, std::span<std::uint8_t> into) {
  // A deadline on the caller's task reaches the pending operation.
  const auto slot = (co_await asio::this_coro::cancellation_state).slot();
  while (!into.empty()) {
    auto n = co_await stream.read_some(into, slot);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return fail(ErrorKind::UnexpectedEof, "early eof");
    // Moves past the part just filled: for 10 bytes wanted and 4 read, the next round asks for the
    // remaining 6.
    into = into.subspan(*n);
  }
  co_return Result<>{};
}

Task<Result<>> write_all(ByteStream& stream, std::span<const std::uint8_t> from) {
  const auto slot = (co_await asio::this_coro::cancellation_state).slot();
  while (!from.empty()) {
    auto n = co_await stream.write_some(from, slot);
    if (!n) co_return std::unexpected(n.error());
    // Without this check a stream that keeps taking 0 bytes would make the loop spin forever.
    if (*n == 0) co_return fail(ErrorKind::WriteZero, "failed to write whole buffer");
    from = from.subspan(*n);
  }
  co_return Result<>{};
}

}  // namespace qmz_common
