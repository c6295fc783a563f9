// Requests to the user-session process over its main IPC channel (the empty postfix
// of the effective user): the proxy setting with "allow-websocket", and the whole
// option map. What comes back is stored locally; every failure falls back to the
// local values, stores nothing and logs nothing. Connect and reply wait 1000 ms each.
//
// An answer counts only from the user's own channel: the directory "/tmp/{app}-{uid}"
// must be the user's, mode 0700, no link, and the peer must run as that user or as
// root. Anything else is treated as no answer, so nothing planted there by another
// user becomes a proxy or an option.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "libs/qmz_common/src/config/options.h"
#include "libs/qmz_common/src/config/socks5_server.h"
#include "libs/qmz_common/src/helpers/async.h"

namespace libvantorel::ipc {

using SocksAndWebsocket = std::pair<std::optional<qmz_common::config::Socks5Server>, std::string>;

qmz_common::Task<SocksAndWebsocket> refresh_socks_over_ipc();
qmz_common::Task<qmz_common::config::OptionMap> fetch_options_over_ipc();

}  // namespace libvantorel::ipc
