/*
 * Resolves the proxy from its three layers and stores a new one only when that would change
 * something. Reading stops at the first layer that holds a proxy, so credentials of different
 * layers are not mixed. Writing checks the texts, stops when a proxy is forced, and leaves the
 * comparison with the stored record and the defaults to a callback given to change_config2.
 */
#include "libs/qmz_common/src/config/socks.h"

#include <mutex>
#include <shared_mutex>

#include "libs/qmz_common/src/config/config2.h"
#include "libs/qmz_common/src/config/options.h"

namespace qmz_common::config {

namespace {

std::string value_or_empty(const SettingsMap& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

}  // namespace

std::optional<Socks5Server> socks_from_options(const SettingsMap& map) {
  auto url = map.find("proxy-url");
  if (url == map.end()) return std::nullopt;
  return Socks5Server{url->second, value_or_empty(map, "proxy-username"),
                      value_or_empty(map, "proxy-password")};
}

std::optional<Socks5Server> get_socks() {
  const auto& forced = OVERWRITE_SETTINGS();
  // Held until the return, so no proxy can become forced while the lower layers are being read.
  std::shared_lock forced_lock(forced.mutex());
  if (auto a = socks_from_options(forced.unlocked())) return a;
  const auto& config = CONFIG2();
  std::shared_lock config_lock(config.mutex());
  if (config.unlocked().socks) return config.unlocked().socks;
  const auto& defaults = DEFAULT_SETTINGS();
  std::shared_lock defaults_lock(defaults.mutex());
  return socks_from_options(defaults.unlocked());
}

bool is_default_option(std::string_view key, std::string_view value) {
  // An absent key gives false even for an empty value, so absent default credentials do not equal
  // empty ones.
  return DEFAULT_SETTINGS().read([&](const SettingsMap& m) {
    auto it = m.find(std::string(key));
    return it != m.end() && it->second == value;
  });
}

Result<> set_socks(std::optional<Socks5Server> socks) {
  if (socks) {
    // Runs before the forced check and the change, so a refused text leaves the record untouched.
    for (auto [key, text] : {std::pair{"proxy-url", &socks->proxy},
                             std::pair{"proxy-username", &socks->username},
                             std::pair{"proxy-password", &socks->password}})
      if (auto ok = check_option_text(key, *text); !ok) return ok;
  }
  if (OVERWRITE_SETTINGS().read([](const SettingsMap& m) { return m.contains("proxy-url"); }))
    return {};
  return change_config2([&](Config2& c) noexcept {
    if (c.socks) {
      if (c.socks == socks) return false;
    } else {
      if (!socks) return false;
      const bool default_has_url =
          DEFAULT_SETTINGS().read([](const SettingsMap& m) { return m.contains("proxy-url"); });
      if (default_has_url && is_default_option("proxy-url", socks->proxy) &&
          is_default_option("proxy-username", socks->username) &&
          is_default_option("proxy-password", socks->password))
        return false;
    }
    // Moved last, because the comparisons above still read socks.
    c.socks = std::move(socks);
    return true;
  });
}

}  // namespace qmz_common::config
