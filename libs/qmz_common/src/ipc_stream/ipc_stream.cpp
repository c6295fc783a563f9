#include "libs/qmz_common/src/ipc_stream/ipc_stream.h"

#include "libs/port/socket/socket.h"

namespace qmz_common {

namespace {

Error reset_by_peer() { return Error(ErrorKind::ConnectionReset, "reset by the peer"); }

}  // namespace

IpcStream::IpcStream(Socket socket)
    : socket_(std::move(socket)), read_buf_(kBufferSize), write_buf_(kBufferSize) {
  // Synchronous calls never wait; the asynchronous ones wait on the runtime.
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
}

Result<IpcStream> IpcStream::adopt(const asio::any_io_executor& executor, port::UniqueFd fd) {
  Socket socket(executor);
  boost::system::error_code ec;
  socket.assign(asio::local::stream_protocol(), fd.get(), ec);
  if (ec) return std::unexpected(error_from(ec));
  fd.release();
  return IpcStream(std::move(socket));
}

Task<Result<>> IpcStream::send_frame(std::span<const std::uint8_t> payload) {
  // Bytes left by a send that failed go out first once they reach the mark.
  if (write_buf_.size() >= kBufferSize) {
    if (auto r = co_await flush(); !r) co_return r;
  }
  if (auto r = codec_.encode_frame(payload, write_buf_); !r) co_return r;
  co_return co_await flush();
}

Task<Result<>> IpcStream::flush() {
  while (!write_buf_.empty()) {
    auto [ec, n] = co_await socket_.async_write_some(
        asio::buffer(write_buf_.data(), write_buf_.size()), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(error_from(ec));
    if (n == 0) co_return fail(ErrorKind::WriteZero, "failed to write frame to transport");
    write_buf_.advance(n);
  }
  co_return Result<>{};
}

Task<Result<Bytes>> IpcStream::next_frame() { return read_frame(nullptr); }

Task<Result<Bytes>> IpcStream::next_frame_until(SteadyClock::time_point deadline) {
  // The frame is read in this frame of the coroutine, so the pointer stays valid.
  co_return co_await read_frame(&deadline);
}

Task<Result<Bytes>> IpcStream::read_frame(const SteadyClock::time_point* deadline) {
  std::optional<Deadline> timer;  // armed at the first wait
  while (true) {
    if (reset_) co_return std::unexpected(reset_by_peer());
    auto frame = codec_.decode_frame(read_buf_);
    if (!frame) {
      reset_ = true;
      co_return std::unexpected(frame.error());
    }
    if (*frame) {
      // A large frame takes its storage along instead of leaving it behind as buffer
      // for the rest of the connection's life.
      if (read_buf_.empty() && (*frame)->size() > kBufferSize) read_buf_ = BytesMut(kBufferSize);
      co_return std::move(**frame);
    }

    if (read_buf_.spare_capacity() == 0) read_buf_.reserve(kBufferSize);
    const auto into = asio::buffer(read_buf_.spare(), read_buf_.spare_capacity());
    boost::system::error_code ec;
    std::size_t n = 0;
    if (deadline != nullptr && SteadyClock::now() >= *deadline) {
      // Past the deadline: one last try of what has already arrived, without waiting.
      n = socket_.read_some(into, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again)
        co_return std::unexpected(deadline_elapsed());
    } else if (deadline != nullptr) {
      // The caller's cancellation (an enclosing time-out) reaches this read too.
      if (!timer) {
        const auto caller = co_await caller_cancellation_slot();
        timer.emplace(socket_.get_executor(), *deadline, caller);
      }
      std::tie(ec, n) = co_await socket_.async_read_some(
          into, asio::bind_cancellation_slot(timer->slot(), asio::as_tuple(asio::use_awaitable)));
      // A cancelled read took no bytes: the stream is unchanged.
      if (ec == asio::error::operation_aborted) {
        if (timer->expired()) co_return std::unexpected(deadline_elapsed());
        co_return std::unexpected(error_from(ec));
      }
    } else {
      std::tie(ec, n) =
          co_await socket_.async_read_some(into, asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return std::unexpected(error_from(ec));
    }

    if (ec == asio::error::eof || (!ec && n == 0)) {
      reset_ = true;
      auto last = codec_.decode_eof(read_buf_);
      if (!last) co_return std::unexpected(last.error());
      if (*last) co_return std::move(**last);
      co_return std::unexpected(reset_by_peer());
    }
    if (ec) {
      reset_ = true;
      co_return std::unexpected(error_from(ec));
    }
    read_buf_.commit(n);
  }
}

Task<Result<IpcStream>> poll_timeout_ipc_connect(std::string path, std::uint64_t ms) {
  auto executor = co_await asio::this_coro::executor;
  const auto at = deadline_after_ms(ms);
  auto fd = port::unix_stream_socket();
  if (!fd) co_return std::unexpected(fd.error());
  auto state = port::connect_unix(fd->get(), path);
  if (!state) co_return std::unexpected(state.error());
  IpcStream::Socket socket(executor);
  boost::system::error_code ec;
  socket.assign(asio::local::stream_protocol(), fd->get(), ec);
  if (ec) co_return std::unexpected(error_from(ec));
  fd->release();
  if (*state == port::ConnectState::InProgress) {
    if (SteadyClock::now() >= at) co_return std::unexpected(deadline_elapsed());
    const auto caller = co_await caller_cancellation_slot();
    Deadline timer(executor, at, caller);
    auto [wait_ec] = co_await socket.async_wait(
        IpcStream::Socket::wait_write,
        asio::bind_cancellation_slot(timer.slot(), asio::as_tuple(asio::use_awaitable)));
    if (wait_ec == asio::error::operation_aborted && timer.expired())
      co_return std::unexpected(deadline_elapsed());
    if (wait_ec) co_return std::unexpected(error_from(wait_ec));
    if (auto r = port::pending_socket_error(socket.native_handle()); !r)
      co_return std::unexpected(r.error());
  }
  co_return IpcStream(std::move(socket));
}

}  // namespace qmz_common
