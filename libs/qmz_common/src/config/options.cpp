/*
 * Resolves options across three layers and keeps the stored layer free of what need not be there.
 * Reads of one key go through get_or, which stops at the first layer that holds it; get_options
 * reaches the same result for all keys by overlaying. The setters check the text, ask
 * should_store_option, and pass change_config2 a change that reports whether the stored map
 * differs.
 */
#include "libs/qmz_common/src/config/options.h"

#include <mutex>
#include <shared_mutex>

#include "libs/qmz_common/src/config/config2.h"
#include "libs/qmz_common/src/config/socks.h"
#include "libs/qmz_common/src/helpers/utf8.h"

namespace qmz_common::config {

std::optional<std::string> get_or(const Guarded<SettingsMap>& first, const OptionMap& stored,
                                  const Guarded<SettingsMap>& last, std::string_view key) {
  const std::string k(key);
  // The locks nest first, then last; a hit in an earlier layer needs no later lock.
  std::shared_lock first_lock(first.mutex());
  // The value is copied into the result before the locks, being locals, are released.
  if (auto it = first.unlocked().find(k); it != first.unlocked().end()) return it->second;
  if (auto it = stored.find(k); it != stored.end()) return it->second;
  std::shared_lock last_lock(last.mutex());
  if (auto it = last.unlocked().find(k); it != last.unlocked().end()) return it->second;
  return std::nullopt;
}

bool should_store_option(const Guarded<SettingsMap>& overrides, std::string_view key,
                         const Guarded<SettingsMap>& defaults, std::string_view value) {
  const std::string k(key);
  if (overrides.read([&](const SettingsMap& m) { return m.contains(k); })) return false;
  return defaults.read([&](const SettingsMap& m) {
    auto it = m.find(k);
    return it == m.end() || it->second != value;
  });
}

Result<> check_option_text(std::string_view key, std::string_view value) {
  if (!is_valid_utf8(key)) return fail(ErrorKind::InvalidInput, "Option key is not valid UTF-8");
  if (!is_valid_utf8(value))
    return fail(ErrorKind::InvalidInput, fmt::format("Value of option '{}' is not valid UTF-8", key));
  return {};
}

bool apply_option(OptionMap& stored, std::string key, std::string value, bool storable) {
  // Not storable and empty both mean removal; erase returns 0 for an absent key, so removing what
  // is not there reports no change.
  if (!storable || value.empty()) return stored.erase(key) != 0;
  auto it = stored.find(key);
  if (it != stored.end() && it->second == value) return false;
  stored.insert_or_assign(std::move(key), std::move(value));
  return true;
}

std::string get_option(std::string_view key) {
  return CONFIG2().read([&](const Config2& c) {
    return get_or(OVERWRITE_SETTINGS(), c.options, DEFAULT_SETTINGS(), key).value_or(std::string());
  });
}

OptionMap get_options() {
  // Built from the weakest layer up; insert_or_assign lets each later layer win, where insert
  // would keep the default.
  OptionMap result = DEFAULT_SETTINGS().get();
  CONFIG2().read([&](const Config2& c) {
    for (const auto& [k, v] : c.options) result.insert_or_assign(k, v);
  });
  OVERWRITE_SETTINGS().read([&](const SettingsMap& m) {
    for (const auto& [k, v] : m) result.insert_or_assign(k, v);
  });
  return result;
}

Result<> set_option(std::string key, std::string value) {
  if (auto ok = check_option_text(key, value); !ok) return ok;
  const bool storable = should_store_option(OVERWRITE_SETTINGS(), key, DEFAULT_SETTINGS(), value);
  return change_config2([&](Config2& c) noexcept {
    return apply_option(c.options, std::move(key), std::move(value), storable);
  });
}

Result<> set_options(OptionMap options) {
  // One bad entry refuses the whole map before anything is dropped or stored.
  for (const auto& [k, v] : options)
    if (auto ok = check_option_text(k, v); !ok) return ok;
  // With the default theme = dark and no forced keys, {theme: dark, lang: ""} is cut to {lang:
  // ""}. Unlike in set_option, an empty value stays unless its key is forced or has an empty
  // default.
  std::erase_if(options, [](const auto& entry) {
    return !should_store_option(OVERWRITE_SETTINGS(), entry.first, DEFAULT_SETTINGS(),
                                entry.second);
  });
  return change_config2([&](Config2& c) noexcept {
    // The comparison ignores order and comes after the filter, so passing the stored set again
    // with extra default values saves nothing.
    if (c.options == options) return false;
    c.options = std::move(options);
    return true;
  });
}

bool direct_udp_allowed() {
  if (get_socks()) return false;
  return get_option("allow-websocket") != "Y";
}

}  // namespace qmz_common::config
