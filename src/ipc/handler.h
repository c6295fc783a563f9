// The message handler of the IPC channels: acts on one received message and answers
// on the same connection when the message asks for an answer (at most one reply;
// src/ipc/reply.h). 24 variants have a branch, with some forms of an optional
// payload unanswered; every other message is dropped without effect. Configuration
// and trusted-device work runs on the blocking pool, and a failed pool task is
// answered like a failed step. Changes over IPC that may affect connections (sync,
// options) are followed, after the reply, by the restart comparison.
// Never fails; only Close ends the process.
#pragma once

#include "libs/qmz_common/src/helpers/async.h"
#include "src/ipc/connection.h"
#include "src/ipc/data/data.h"

namespace libvantorel::ipc {

qmz_common::Task<void> handle_ipc_message(Data data, IpcConnection& connection);

}  // namespace libvantorel::ipc
