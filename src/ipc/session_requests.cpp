/*
 * Asks the server on the empty postfix for settings, stores what arrives in the local
 * configuration and returns it. Both public functions go through ask_user_session and fall back to
 * the locally stored values when it yields nothing usable. The wait is bounded, so a silent server
 * delays the caller but does not block it for ever.
 */
#include "src/ipc/session_requests.h"

#include "libs/port/fs/fs.h"
#include "libs/port/process/process.h"
#include "libs/port/socket/socket.h"
#include "libs/qmz_common/src/config/paths.h"
#include "libs/qmz_common/src/config/socks.h"
#include "src/ipc/connection.h"

namespace libvantorel::ipc {

namespace {

// Applied separately to the connect and to the reply, so one request can take about 2000 ms.
constexpr std::uint64_t kWaitMs = 1000;

// The status is read from the opened descriptor, so it describes the very directory that was
// opened, and a symlink is refused. The mode must match exactly: 0755 fails even with the right
// owner.
bool user_owns_channel_directory(uid_t uid) {
  auto dir = port::open_directory_nofollow(qmz_common::config::ipc_dir_for_uid(uid, ""));
  if (!dir) return false;
  auto st = port::status_of(dir->get());
  return st && st->owner == uid && st->permissions == 0700;
}

// One request and its answer; none when nobody trustworthy answered with a message.
Task<std::optional<Data>> ask_user_session(const Data& request) {
  const uid_t uid = port::effective_uid();
  if (!user_owns_channel_directory(uid)) co_return std::nullopt;
  auto connection = co_await ipc_connect(kWaitMs, "");
  if (!connection) co_return std::nullopt;
  // The peer's uid is checked before anything is sent, so a server of another non-root user
  // receives no request.
  const auto peer = port::peer_credentials(connection->native_handle()).uid;
  if (!peer || (*peer != uid && *peer != 0)) co_return std::nullopt;
  auto sent = co_await ipc_send(*connection, request);
  if (!sent) co_return std::nullopt;
  auto answer = co_await ipc_next_timeout(*connection, kWaitMs);
  if (!answer || !*answer) co_return std::nullopt;
  co_return std::move(**answer);
}

}  // namespace

Task<SocksAndWebsocket> refresh_socks_over_ipc() {
  const Data request = Data::make<"SocksWs">(std::nullopt);
  auto answer = co_await ask_user_session(request);
  if (answer) {
    // A reply of another variant, or one with an empty payload, falls through to the local values.
    if (auto* payload = answer->get_if<"SocksWs">(); payload && *payload) {
      SocksAndWebsocket received = std::move(**payload);
      (void)qmz_common::config::set_socks(received.first);
      (void)qmz_common::config::set_option("allow-websocket", received.second);
      // Results of the two stores are ignored: the caller gets the received values even if saving
      // them failed.
      co_return received;
    }
  }
  co_return SocksAndWebsocket{qmz_common::config::get_socks(),
                              qmz_common::config::get_option("allow-websocket")};
}

Task<qmz_common::config::OptionMap> fetch_options_over_ipc() {
  const Data request = Data::make<"Options">(std::nullopt);
  auto answer = co_await ask_user_session(request);
  if (answer) {
    if (auto* payload = answer->get_if<"Options">(); payload && *payload) {
      (void)qmz_common::config::set_options(**payload);
      // Moved out only after set_options has read the map; the other order would store a
      // moved-from one.
      co_return std::move(**payload);
    }
  }
  co_return qmz_common::config::get_options();
}

}  // namespace libvantorel::ipc
