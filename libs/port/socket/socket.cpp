/*
 * Wraps the socket calls so that new descriptors come back owned and failures come back as errors.
 * A server goes through unix_stream_socket(), bind_unix(), listen_on() and accept_connection(); a
 * client calls connect_unix() and, if that is in progress, pending_socket_error(). Both
 * path-taking calls share unix_address(), so they accept the same paths.
 */
#include "libs/port/socket/socket.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

namespace port {

namespace {

using qmz_common::Error;
using qmz_common::ErrorKind;

// Reads errno, so it must come straight after the call that failed.
std::unexpected<Error> last_error() { return std::unexpected(Error::last_os_error()); }

struct UnixAddress {
  sockaddr_un addr{};
  socklen_t length = 0;
};

Result<UnixAddress> unix_address(std::string_view path) {
  // The system reads a path only up to its first null, so "/tmp/a\0b" would name /tmp/a instead.
  if (path.find('\0') != std::string_view::npos)
    return qmz_common::fail(ErrorKind::InvalidInput, "paths must not contain interior null bytes");
  // Strictly less, which leaves room for the terminating null: 103 bytes pass and 104 are refused.
  static_assert(kMaxUnixSocketPath < sizeof(sockaddr_un::sun_path));
  if (path.size() > kMaxUnixSocketPath)
    return qmz_common::fail(ErrorKind::InvalidInput, "path must be shorter than SUN_LEN");
  UnixAddress a;
  a.addr.sun_family = AF_UNIX;
  std::memcpy(a.addr.sun_path, path.data(), path.size());
  // Counts the used part only, with the null that the zeroed struct already holds: "/tmp/s" gives
  // 2 + 6 + 1 = 9 on Linux.
  a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return a;
}

}  // namespace

Result<UniqueFd> unix_stream_socket() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return last_error();
  return UniqueFd(fd);
}

Result<std::array<UniqueFd, 2>> unix_stream_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
    return last_error();
  return std::array<UniqueFd, 2>{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<> bind_unix(int fd, std::string_view path) {
  auto a = unix_address(path);
  if (!a) return std::unexpected(a.error());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a->addr), a->length) != 0) return last_error();
  return {};
}

Result<> listen_on(int fd, int backlog) {
  if (::listen(fd, backlog) != 0) return last_error();
  return {};
}

Result<ConnectState> connect_unix(int fd, std::string_view path) {
  auto a = unix_address(path);
  if (!a) return std::unexpected(a.error());
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&a->addr), a->length) != 0) {
    if (errno == EINTR) continue;
    if (errno == EINPROGRESS) return ConnectState::InProgress;
    // EAGAIN here means a full backlog, not a connect in progress.
    return last_error();
  }
  return ConnectState::Connected;
}

Result<> pending_socket_error(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  // Reading SO_ERROR also clears it, so a failed connect is reported once. The call's own failure
  // and the stored error are separate cases.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return last_error();
  if (err != 0) return std::unexpected(Error::from_errno(err));
  return {};
}

Result<UniqueFd> accept_connection(int listen_fd) {
  while (true) {
    // On Linux an accepted socket does not inherit the listener's non-blocking flag, so both flags
    // are asked for here.
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return last_error();
  }
}

PeerCredentials peer_credentials(int fd) noexcept {
  PeerCredentials c;
  struct ucred cred {};
  socklen_t len = sizeof cred;
  // If the query fails, both fields stay empty.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred) {
    c.uid = cred.uid;
    if (cred.pid > 0) c.pid = cred.pid;
  }
  return c;
}

Result<UniqueFd> tcp_stream_socket(int family) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return last_error();
  // Owned before the option is set, so an early return closes the descriptor; the error is built
  // before that close can change errno.
  UniqueFd owned(fd);
#ifdef SO_NOSIGPIPE
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0) return last_error();
#endif
  return owned;
}

Result<UniqueFd> udp_socket(int family) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return last_error();
  return UniqueFd(fd);
}

// Has to be called before bind(), where these options take effect.
void allow_address_reuse(int fd) noexcept {
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

}  // namespace port
