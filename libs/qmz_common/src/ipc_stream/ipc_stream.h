// The framed IPC stream: a connected Unix-domain stream socket carrying BytesCodec
// frames (no length limit of its own, so only the header bounds a frame: 2^30 - 1
// bytes), with read and write buffers of 8192 bytes to start.
//
// Reading: the end of the stream is the error "reset by the peer" (ConnectionReset)
// on that call and every later one; an end inside a frame, a read error or a codec
// error is returned once and followed by "reset by the peer". A deadline that passes
// leaves the stream as it was: bytes of a frame that had begun to arrive stay
// buffered and the next read continues that frame. Sending writes the whole frame
// before it completes; a write that takes no bytes is WriteZero. Writes never raise
// SIGPIPE. A stream belongs to one task at a time, on one runtime thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <boost/asio/local/stream_protocol.hpp>

#include "libs/port/fd/fd.h"
#include "libs/qmz_common/src/bytes/bytes.h"
#include "libs/qmz_common/src/bytes_codec/bytes_codec.h"
#include "libs/qmz_common/src/error/error.h"
#include "libs/qmz_common/src/helpers/async.h"

namespace qmz_common {

class IpcStream {
 public:
  using Socket = asio::local::stream_protocol::socket;
  static constexpr std::size_t kBufferSize = 8192;

  explicit IpcStream(Socket socket);
  // A connected descriptor (accepted, or one end of a pair), registered with the
  // runtime of `executor`.
  static Result<IpcStream> adopt(const asio::any_io_executor& executor, port::UniqueFd fd);

  IpcStream(IpcStream&&) noexcept = default;
  IpcStream& operator=(IpcStream&&) noexcept = default;

  Task<Result<>> send_frame(std::span<const std::uint8_t> payload);
  Task<Result<>> send_frame(std::string_view payload) {
    return send_frame({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
  }
  // The next frame's payload.
  Task<Result<Bytes>> next_frame();
  // The same, or deadline_elapsed() when `deadline` passes first.
  Task<Result<Bytes>> next_frame_until(SteadyClock::time_point deadline);

  // Frames announcing more payload than this are refused when their header arrives
  // ("Too big packet"), before any of it is held. No limit to start with.
  void set_max_frame_length(std::size_t n) noexcept { codec_.set_max_length(n); }

  int native_handle() noexcept { return socket_.native_handle(); }

 private:
  Task<Result<Bytes>> read_frame(const SteadyClock::time_point* deadline);
  Task<Result<>> flush();

  Socket socket_;
  BytesMut read_buf_;
  BytesMut write_buf_;
  BytesCodec codec_;
  bool reset_ = false;  // the end of the stream, or an error, has been reported
};

// Connects to the socket at `path` within `ms` milliseconds. A connect refused by
// the system fails at once with the system's error; deadline_elapsed() when the
// connect is still pending at the deadline.
Task<Result<IpcStream>> poll_timeout_ipc_connect(std::string path, std::uint64_t ms);

}  // namespace qmz_common
