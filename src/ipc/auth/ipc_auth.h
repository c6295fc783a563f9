// Who may talk to the service over a service-scoped IPC channel: a peer running as
// root or as the console user (port::console_owner), and running the service's own executable
// file; on "_service" also an executable in the same directory when both file names
// are the application name or "service" (ASCII letter case ignored). Refusals are
// logged at warn (a refused user at most once per 5 seconds) and never fail the
// caller. Nothing waits on the peer.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "libs/qmz_common/src/error/error.h"

namespace libvantorel::ipc {

using qmz_common::Result;

// True when the peer of the accepted socket `fd` may use the channel `postfix`.
bool authorize_ipc_peer(int fd, std::string_view postfix);

// The executable rule alone, for a peer process id (none when it could not be read).
// Errors: "Failed to resolve peer pid on ipc channel '{}'", the errors of
// peer_executable_path, "Failed to resolve current executable path: {}", "Failed to
// canonicalize current executable path '{}': {}", "Peer executable path mismatch on
// ipc channel '{}': peer_pid={}, peer_exe='{}', current_exe='{}'".
Result<> verify_peer_executable(std::optional<pid_t> peer_pid, std::string_view postfix);

// The canonical path of a process's executable. Errors: "Failed to query peer process
// path from pid {}", "Failed to canonicalize peer executable path '{}': {}".
Result<std::filesystem::path> peer_executable_path(pid_t pid);

// Equal paths (component by component), or two names of one file (links followed).
bool is_same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// The "_service" name rule for two canonical executable paths.
bool is_sibling_product_executable(const std::filesystem::path& peer_exe,
                                   const std::filesystem::path& own_exe);

}  // namespace libvantorel::ipc
