// The effective proxy setting. Like an option it has three layers: forced (the keys
// "proxy-url", "proxy-username", "proxy-password" of OVERWRITE_SETTINGS), stored (the
// `socks` record of CONFIG2) and default (the same keys of DEFAULT_SETTINGS). A map
// holds a setting exactly when it holds "proxy-url", even with an empty value.
//
// Locks: get_socks holds OVERWRITE_SETTINGS, CONFIG2 and DEFAULT_SETTINGS (all read),
// nested in that order; set_socks reads OVERWRITE_SETTINGS and releases it, then holds
// the CONFIG2 write lock across the change and the save, with short DEFAULT_SETTINGS
// reads inside.
//
// Errors: a failed save is returned and leaves the setting in memory as it was.
#pragma once

#include <optional>
#include <string_view>

#include "libs/qmz_common/src/config/app_name.h"
#include "libs/qmz_common/src/config/socks5_server.h"
#include "libs/qmz_common/src/error/error.h"

namespace qmz_common::config {

// The setting a settings map holds (the caller holds the map's lock).
std::optional<Socks5Server> socks_from_options(const SettingsMap& map);

// The forced setting, else the stored one, else the default one; none: connect directly.
std::optional<Socks5Server> get_socks();

// Stores (or with none, clears) the proxy setting. Nothing happens when a proxy is
// forced, when the setting equals the stored one, or when nothing is stored and the
// defaults already give exactly this setting.
Result<> set_socks(std::optional<Socks5Server> socks);

// DEFAULT_SETTINGS holds key with exactly this value.
bool is_default_option(std::string_view key, std::string_view value);

}  // namespace qmz_common::config
