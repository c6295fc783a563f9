// Unix-domain stream sockets as the local IPC needs them. Every socket is created,
// and every connection accepted, non-blocking and close-on-exec, so a child started
// by another thread never inherits one. Peer credentials are those the peer had
// when it connected. Errors carry the system's text; a path that does not fit a
// socket address fails with "path must be shorter than SUN_LEN" (InvalidInput).
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "libs/port/fd/fd.h"
#include "libs/qmz_common/src/error/error.h"

namespace port {

using qmz_common::Result;

// The longest socket path the product's platforms all accept.
inline constexpr std::size_t kMaxUnixSocketPath = 103;

Result<UniqueFd> unix_stream_socket();
// Two connected ends.
Result<std::array<UniqueFd, 2>> unix_stream_pair();

Result<> bind_unix(int fd, std::string_view path);
Result<> listen_on(int fd, int backlog);

enum class ConnectState { Connected, InProgress };
// Starts a connect of a non-blocking socket; InProgress means: wait until the
// socket is writable, then read pending_socket_error().
Result<ConnectState> connect_unix(int fd, std::string_view path);
Result<> pending_socket_error(int fd);

// The next pending connection; WouldBlock when there is none.
Result<UniqueFd> accept_connection(int listen_fd);

struct PeerCredentials {
  std::optional<pid_t> pid;  // known only when greater than 0
  std::optional<uid_t> uid;  // the peer's effective user id
};
PeerCredentials peer_credentials(int fd) noexcept;

// A TCP stream socket of `family` (AF_INET or AF_INET6), non-blocking and
// close-on-exec. Writing to it never raises SIGPIPE: here every send passes
// MSG_NOSIGNAL (the runtime's socket writes do, and so must any direct send); where
// the platform has a socket option for it instead, the option is set here.
Result<UniqueFd> tcp_stream_socket(int family);
// A UDP socket of `family` (AF_INET or AF_INET6), non-blocking and close-on-exec.
Result<UniqueFd> udp_socket(int family);
// SO_REUSEPORT, then SO_REUSEADDR, each set to 1; failures are ignored (a second
// socket may then be bound to the address of a connection still open).
void allow_address_reuse(int fd) noexcept;

}  // namespace port
