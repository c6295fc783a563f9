// IpcConnection: one framed message stream over a connected Unix-domain socket. Each
// message is one Data value as compact JSON in one frame. Clients connect to the
// socket of a postfix for the effective user; the server wraps what it accepts.
//
// Receiving gives a message, no message (a frame that is not UTF-8 or not a readable
// Data: dropped without an error or a log line, the connection stays usable), or an
// error: "reset by the peer" once the peer has closed (and on every later call), a
// read or codec error once, then "reset by the peer". A time-out ("deadline has
// elapsed") leaves the connection as it was. Nothing here logs. A connection belongs
// to one task at a time on one runtime thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/qmz_common/src/error/error.h"
#include "libs/qmz_common/src/helpers/async.h"
#include "libs/qmz_common/src/ipc_stream/ipc_stream.h"
#include "src/ipc/data/data.h"

namespace libvantorel::ipc {

using qmz_common::Result;
using qmz_common::Task;

class IpcConnection {
 public:
  explicit IpcConnection(qmz_common::IpcStream stream, std::string postfix = {});

  // Connects to ipc_path(postfix) within `ms` milliseconds.
  static Task<Result<IpcConnection>> connect(std::uint64_t ms, std::string postfix);

  // Completes once the whole frame has been handed to the socket.
  Task<Result<>> send(const Data& data);
  Task<Result<std::optional<Data>>> next();
  // next() bounded by `ms` milliseconds; a message that has arrived is returned even
  // when the time is up.
  Task<Result<std::optional<Data>>> next_timeout(std::uint64_t ms);

  const std::string& postfix() const noexcept { return postfix_; }
  // The payload size of the frame the last next() or next_timeout() read (0: none).
  std::size_t last_frame_size() const noexcept { return last_frame_size_; }
  int native_handle() noexcept { return stream_.native_handle(); }
  qmz_common::IpcStream& stream() noexcept { return stream_; }

 private:
  Result<std::optional<Data>> parse(Result<qmz_common::Bytes> frame);

  qmz_common::IpcStream stream_;
  std::string postfix_;
  std::size_t last_frame_size_ = 0;
};

inline Task<Result<IpcConnection>> ipc_connect(std::uint64_t ms, std::string postfix) {
  return IpcConnection::connect(ms, std::move(postfix));
}
inline Task<Result<>> ipc_send(IpcConnection& connection, const Data& data) {
  return connection.send(data);
}
inline Task<Result<std::optional<Data>>> ipc_next(IpcConnection& connection) {
  return connection.next();
}
inline Task<Result<std::optional<Data>>> ipc_next_timeout(IpcConnection& connection,
                                                          std::uint64_t ms) {
  return connection.next_timeout(ms);
}

}  // namespace libvantorel::ipc
