// The local configuration: per-user settings in the file "{APP_NAME}_local.toml" of
// the configuration directory. Only its option map is used here; the other fields
// are read and written back unchanged. One copy lives in LOCAL_CONFIG, loaded at
// first use (a missing or unreadable file gives the defaults; only a missing one
// goes unlogged) and saved whole after every change, while the write lock is held.
// Later changes to the file by others are not seen and are overwritten by the next
// save.
//
// Local options are looked up like options: forced (OVERWRITE_LOCAL_SETTINGS), stored,
// default (DEFAULT_LOCAL_SETTINGS), with the same storing rule. LOCAL_CONFIG is always
// taken before the local settings maps.
//
// Errors: a failed save is logged and returned; memory then stays as it was, so the
// same change again saves again.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libs/qmz_common/src/config/record_change.h"
#include "libs/qmz_common/src/config/toml_file.h"
#include "libs/qmz_common/src/error/error.h"
#include "libs/qmz_common/src/helpers/guarded.h"

namespace qmz_common::config {

struct LocalConfig {
  std::string remote_id;
  std::string kb_layout_type;
  std::array<std::int32_t, 4> size{};
  std::vector<std::string> fav;
  std::unordered_map<std::string, std::string> options;
  std::unordered_map<std::string, std::string> ui_flutter;

  friend bool operator==(const LocalConfig&, const LocalConfig&) = default;

  static ConfigResult<LocalConfig> from_toml(const toml::table& table);
  // All six fields in declaration order, the two tables last; arrays one element a
  // line indented by four spaces with a trailing comma, strings as literal strings
  // where they can be.
  std::string to_toml() const;
};

Guarded<LocalConfig>& LOCAL_CONFIG();

// Reads the file; defaults on any problem (logged unless the file is missing).
LocalConfig load_local_config();
// Writes the file atomically; the caller holds the LOCAL_CONFIG write lock.
Result<> store_local_config(const LocalConfig& config);

// The effective local option, "" when unset.
std::string get_local_option(std::string_view key);
// Stores, replaces or removes the key and saves when something changed; "lang" set
// to "default" stores "lang" as "" and always saves.
Result<> set_local_option(std::string key, std::string value);
// get_local_option with the fixed answers: "lang" "pt" or "br" reads "pt-br"; an unset
// "enable-webrtc", "enable-udp-punch" or "enable-ipv6-punch" reads "N" unless the
// rendezvous server is a public one.
std::string get_local_option_with_defaults(std::string_view key);

Result<> set_local_option_from_ipc(std::string_view key, std::string value);
std::string get_local_option_from_ipc(std::string key);

}  // namespace qmz_common::config
