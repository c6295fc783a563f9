// The reply discipline of the message handler's branches: at most one reply per
// message, on the connection that carried it; a failed send is only logged (debug,
// "libvantorel::ipc") and the branch goes on. A broken connection shows at the
// connection task's next read.
#pragma once

#include "libs/qmz_common/src/error/error.h"
#include "libs/qmz_common/src/helpers/async.h"
#include "src/ipc/connection.h"
#include "src/ipc/data/data.h"

namespace libvantorel::ipc {

qmz_common::Task<void> reply(IpcConnection& connection, const Data& data);
// SecurityConfigError with the error's text.
Data security_config_error(const qmz_common::Error& error);

}  // namespace libvantorel::ipc
