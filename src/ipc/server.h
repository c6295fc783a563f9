// The local IPC server of one channel (a postfix). It hardens the socket's directory
// ("/tmp/{app}-service", 0711, for service-scoped postfixes; "/tmp/{app}-{uid}",
// 0700, otherwise), refuses to take over the socket of a live server, removes a
// stale one, binds "ipc{postfix}" (0666 or 0600) with a pid file beside it, and
// accepts for ever on a single-threaded runtime on the calling thread. On
// service-scoped channels each peer is authorised before its connection task starts;
// a refused peer is closed unread.
//
// A server counts as alive only when it answers the probe and runs as root or as the
// effective user; when the directory had to be corrected nothing in it is trusted:
// the liveness check is skipped and the socket and pid-file entries are scrubbed.
//
// Errors: those of the directory (src/ipc/fs/ipc_fs.h), "invalid ipc path: {}", and
// the system's error of the bind or of setting the socket's mode.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/local/stream_protocol.hpp>

#include "libs/qmz_common/src/error/error.h"
#include "libs/qmz_common/src/helpers/async.h"

namespace libvantorel::ipc {

using qmz_common::Result;
using qmz_common::Task;
using IpcListener = boost::asio::local::stream_protocol::acceptor;

// Blocks the calling thread; returns only when the listener cannot be set up.
Result<> run_ipc_server(std::string_view postfix);
// Sets up the listener and accepts for ever; completes only with the listener's error.
Task<qmz_common::Error> serve_ipc(std::string postfix);
// The listening socket of the postfix, registered with the caller's runtime.
Task<Result<IpcListener>> new_ipc_listener(std::string postfix);
// True when a server answers on the postfix (see above).
Task<bool> probe_ipc_server(std::string postfix);

}  // namespace libvantorel::ipc
