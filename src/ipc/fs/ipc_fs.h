// The file system around an IPC socket: the hardened socket directory, the scrub of
// its entries through a descriptor of the directory, and the pid file beside the
// socket. Every open refuses a symbolic link in the last component, and owner,
// mode and removal calls go through descriptors, so a link planted in the path
// cannot redirect them.
//
// Directory: mode 0711 for a service-scoped postfix, 0700 otherwise, owned by the
// effective user. As root, a service-scoped directory owned by someone else is
// taken over. Errors carry the texts "failed to mkdir ipc parent dir: ...",
// "failed to open ipc parent dir (no-follow): ...", "failed to stat ipc parent dir:
// ...", "unsafe ipc parent owner, ...", "failed to chmod ipc parent dir: ...", and
// for the scrub "invalid ipc parent entry name ...", "failed to stat preexisting ipc
// parent dir entry by fd: ...", "failed to remove preexisting ipc parent dir entry by
// fd: ...". The pid file's failures are logged, never returned.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/qmz_common/src/error/error.h"

namespace libvantorel::ipc {

using qmz_common::Result;

// A socket path split at its last "/"; "invalid ipc path: {}" without one.
struct IpcPathParts {
  std::string parent;
  std::string name;
};
Result<IpcPathParts> split_ipc_path(std::string_view socket_path);

// 0711 for a service-scoped postfix, else 0700.
mode_t ipc_dir_mode(std::string_view postfix) noexcept;

// Creates or hardens the directory `parent` of the socket of `postfix`. True when
// the directory had to be corrected (its owner or its mode was changed).
Result<bool> harden_ipc_dir(const std::string& parent, std::string_view postfix);

// Removes the entry `entry` of the directory open at `dir_fd` (`parent` names it in
// messages), if there is one: an empty directory as a directory, anything else as
// a file, a link as itself.
Result<> scrub_ipc_dir(int dir_fd, const std::string& parent, const std::string& entry);

// Removes a stale socket file; errors are logged at debug and ignored.
void remove_stale_ipc_socket(std::string_view socket_path, std::string_view postfix);
// Removes "ipc" + postfix and its ".pid" from a directory that had to be corrected.
Result<> scrub_corrected_ipc_dir(const std::string& parent, std::string_view postfix);

// The process id a pid file names: a regular file whose first read of at most 64
// bytes holds, between white space, an unsigned decimal number (an optional "+").
std::optional<std::uint32_t> read_ipc_pid_file(const std::string& path);
// Writes this process's id into the pid file (0600, owned by the effective user);
// a failure is logged at warn and ignored.
void write_ipc_pid_file(const std::string& path, std::string_view postfix);
// The same, with the failure returned (the text the warning carries).
Result<> write_pid_file(const std::string& path);

}  // namespace libvantorel::ipc
