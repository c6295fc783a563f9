// The message handler of the IPC channels: acts on one received message and answers
// on the same connection when the message asks for an answer (at most one reply).
// Never fails; a failed send is its own to report.
#pragma once

#include "libs/qmz_common/src/helpers/async.h"
#include "src/ipc/connection.h"
#include "src/ipc/data/data.h"

namespace libvantorel::ipc {

qmz_common::Task<void> handle_ipc_message(Data data, IpcConnection& connection);

}  // namespace libvantorel::ipc
