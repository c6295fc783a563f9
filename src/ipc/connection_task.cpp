/*
 * Serves one connection: reads a message, checks that the channel admits it, handles it, and only
 * then reads the next. The loop ends on a read error or when the protected channel gets something
 * it does not admit.
 */
#include "src/ipc/connection_task.h"

#include "libs/port/memory/memory.h"
#include "libs/port/socket/socket.h"
#include "libs/qmz_common/src/log/log.h"
#include "libs/qmz_common/src/log/optional_field.h"
#include "src/ipc/handler.h"

namespace libvantorel::ipc {

namespace {
constexpr const char* kTarget = "libvantorel::ipc";
// Handling a message of this size leaves several times as much freed heap behind.
constexpr std::size_t kLargeMessage = 1 << 20;
}

bool admitted_on_channel(std::string_view postfix, const Data& data) noexcept {
  return postfix != "_service" || data.is<"SyncConfig">();
}

qmz_common::Task<void> ipc_connection_task(IpcConnection connection) {
  const bool protected_channel = connection.postfix() == "_service";
  while (true) {
    auto next = co_await connection.next();
    if (!next) {
      LOG_TRACE(kTarget, "ipc '{}' connection closed: {}", connection.postfix(), next.error());
      co_return;
    }
    // The outer result was a read error, this inner one is an unreadable frame. The protected
    // channel closes on it; others skip it.
    if (!*next) {
      if (protected_channel) co_return;
      continue;
    }
    Data& data = **next;
    if (!admitted_on_channel(connection.postfix(), data)) {
      // The peer's user id as it stands now.
      const auto peer_uid = port::peer_credentials(connection.native_handle()).uid;
      LOG_WARN(kTarget,
               "Rejected non-sync data on protected _service IPC channel: postfix={}, "
               "data_kind={}, peer_uid={}",
               connection.postfix(), data_kind(data), qmz_common::log::optional_field(peer_uid));
      co_return;
    }
    // Read before handling, because the handler gets the connection and a further read there would
    // replace the size.
    const std::size_t size = connection.last_frame_size();
    co_await handle_ipc_message(std::move(data), connection);
    // A message of exactly 1048576 bytes does not trigger this.
    if (size > kLargeMessage) port::release_free_memory();
  }
}

}  // namespace libvantorel::ipc
