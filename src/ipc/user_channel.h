// The main IPC channel of another user's session process (the agent started with
// "--server" in a graphical login, or at the login window for user 0), reached from
// the root service: "/tmp/{app}-{uid}/ipc". Only the installed product answers there:
// the peer must run as that user, have a process id, and run the executable
// "/Applications/{app}.app/Contents/MacOS/{app}" (the same file, links resolved).
// A rejected peer is sent nothing.
//
// Errors: those of the connect (the deadline included), or "Rejected user IPC peer
// for uid {}".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>

#include "libs/qmz_common/src/error/error.h"
#include "libs/qmz_common/src/helpers/async.h"
#include "src/ipc/connection.h"

namespace libvantorel::ipc {

Task<Result<IpcConnection>> connect_user_channel(uid_t uid, std::uint64_t connect_ms);

// "/Applications/{app}.app/Contents/MacOS/{app}" with the application name as it is now.
std::filesystem::path installed_agent_executable();

}  // namespace libvantorel::ipc
