#include "src/ipc/handler.h"

namespace libvantorel::ipc {

// No branch acts yet: every message is accepted and dropped without a reply.
qmz_common::Task<void> handle_ipc_message(Data, IpcConnection&) { co_return; }

}  // namespace libvantorel::ipc
