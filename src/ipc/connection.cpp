/*
 * Turns Data values into frames and frames back into Data over one stream. Both receiving calls
 * end in the same parse step, which separates a failed read from a frame that is merely
 * unreadable.
 */
#include "src/ipc/connection.h"

#include "libs/qmz_common/src/config/paths.h"
#include "libs/qmz_common/src/helpers/utf8.h"

namespace libvantorel::ipc {

IpcConnection::IpcConnection(qmz_common::IpcStream stream, std::string postfix)
    : stream_(std::move(stream)), postfix_(std::move(postfix)) {}

// The postfix is needed for the socket path first and moves into the connection only after
// success.
Task<Result<IpcConnection>> IpcConnection::connect(std::uint64_t ms, std::string postfix) {
  auto stream =
      co_await qmz_common::poll_timeout_ipc_connect(qmz_common::config::ipc_path(postfix), ms);
  if (!stream) co_return std::unexpected(stream.error());
  co_return IpcConnection(std::move(*stream), std::move(postfix));
}

Task<Result<>> IpcConnection::send(const Data& data) {
  std::string text;
  text.reserve(128);
  write_data(data, text);
  // Awaited here rather than handed on, so the text outlives the sending.
  co_return co_await stream_.send_frame(text);
}

Result<std::optional<Data>> IpcConnection::parse(Result<qmz_common::Bytes> frame) {
  // Cleared first, so a failed read does not leave the previous size behind. A dropped frame keeps
  // its real size.
  last_frame_size_ = 0;
  if (!frame) return std::unexpected(frame.error());
  last_frame_size_ = frame->size();
  const std::string_view text = frame->view();
  if (!qmz_common::is_valid_utf8(text)) return std::optional<Data>{};
  auto data = read_data(text);
  if (!data) return std::optional<Data>{};
  return std::optional<Data>{std::move(*data)};
}

Task<Result<std::optional<Data>>> IpcConnection::next() {
  co_return parse(co_await stream_.next_frame());
}

Task<Result<std::optional<Data>>> IpcConnection::next_timeout(std::uint64_t ms) {
  co_return parse(co_await stream_.next_frame_until(qmz_common::deadline_after_ms(ms)));
}

}  // namespace libvantorel::ipc
