// The task of one accepted connection: reads messages one after another and hands
// each to the handler, waiting for it before the next frame is read. On "_service"
// only SyncConfig reaches the handler: any other message is refused with a warning
// and ends the connection, and so does an unreadable frame; on other postfixes an
// unreadable frame is skipped. Nothing is ever sent on an ending path.
#pragma once

#include <string_view>

#include "libs/qmz_common/src/helpers/async.h"
#include "src/ipc/connection.h"

namespace libvantorel::ipc {

// The channel policy: whether a message of this postfix reaches the handler.
bool admitted_on_channel(std::string_view postfix, const Data& data) noexcept;

qmz_common::Task<void> ipc_connection_task(IpcConnection connection);

}  // namespace libvantorel::ipc
