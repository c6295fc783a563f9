/*
 * Opens a user's main channel and gives it out only after the process at the other end has been
 * checked: the socket's credentials first, then the executable behind its process id.
 */
#include "src/ipc/user_channel.h"

#include <fmt/format.h>

#include <system_error>

#include "libs/port/socket/socket.h"
#include "libs/qmz_common/src/config/app_name.h"
#include "libs/qmz_common/src/config/paths.h"
#include "libs/qmz_common/src/ipc_stream/ipc_stream.h"
#include "src/ipc/auth/ipc_auth.h"

namespace libvantorel::ipc {

namespace {

bool peer_is_installed_agent(int fd, uid_t uid) {
  const auto peer = port::peer_credentials(fd);
  // The uid must match exactly: for uid 501 a peer running as root is refused too.
  if (!peer.pid || !peer.uid || *peer.pid < 1 || *peer.uid != uid) return false;
  auto peer_exe = peer_executable_path(*peer.pid);
  if (!peer_exe) return false;
  std::error_code ec;
  // With no installed bundle canonical() fails, and no peer is accepted.
  const auto expected = std::filesystem::canonical(installed_agent_executable(), ec);
  if (ec) return false;
  return is_same_file(*peer_exe, expected);
}

}  // namespace

std::filesystem::path installed_agent_executable() {
  const std::string app = qmz_common::config::app_name();
  return fmt::format("/Applications/{}.app/Contents/MacOS/{}", app, app);
}

Task<Result<IpcConnection>> connect_user_channel(uid_t uid, std::uint64_t connect_ms) {
  const std::string path = qmz_common::config::ipc_dir_for_uid(uid, "") + "/ipc";
  auto stream = co_await qmz_common::poll_timeout_ipc_connect(path, connect_ms);
  if (!stream) co_return std::unexpected(stream.error());
  // Checked before the stream is wrapped in an IpcConnection, so the caller never gets an
  // unchecked one.
  if (!peer_is_installed_agent(stream->native_handle(), uid)) {
    co_return std::unexpected(qmz_common::Error(
        qmz_common::ErrorKind::PermissionDenied, fmt::format("Rejected user IPC peer for uid {}", uid)));
  }
  co_return IpcConnection(std::move(*stream), "");
}

}  // namespace libvantorel::ipc
