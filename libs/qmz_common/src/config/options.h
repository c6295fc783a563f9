// Option look-up and option setters. An option's value comes from three layers:
// forced (OVERWRITE_SETTINGS), stored (the options of CONFIG2, saved in the Config2
// file) and default (DEFAULT_SETTINGS); a key no layer holds reads as "". A forced
// key is never stored, and neither is a value equal to the key's default.
//
// Locks: get_option holds CONFIG2 (read) around OVERWRITE_SETTINGS (read) around
// DEFAULT_SETTINGS (read); the setters read the two maps one at a time, release
// them, then hold the CONFIG2 write lock across the change and the save. The maps
// are written only at start-up, so these orders never meet a waiting writer.
//
// Errors: a setter whose save fails returns the save's error and leaves memory as it
// was, so the same call again saves again. Keys and values that are not UTF-8
// cannot be saved and are refused before anything changes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "libs/qmz_common/src/config/app_name.h"
#include "libs/qmz_common/src/error/error.h"
#include "libs/qmz_common/src/helpers/guarded.h"

namespace qmz_common::config {

using OptionMap = std::unordered_map<std::string, std::string>;

// The first hit for `key` in first (under its lock), stored (protected by the caller),
// last (under its lock); an empty value is a hit.
std::optional<std::string> get_or(const Guarded<SettingsMap>& first, const OptionMap& stored,
                                  const Guarded<SettingsMap>& last, std::string_view key);

// Whether key = value is worth storing: the override map does not hold the key, and
// the default map does not hold it with exactly this value.
bool should_store_option(const Guarded<SettingsMap>& overrides, std::string_view key,
                         const Guarded<SettingsMap>& defaults, std::string_view value);

// Refuses a key or value that is not UTF-8: the file could not be read back.
Result<> check_option_text(std::string_view key, std::string_view value);
// The change the setters make to a stored map for key = value, given whether the pair
// is worth storing: insert or replace when it is and the value is not empty, else
// remove. True when the map changed.
bool apply_option(OptionMap& stored, std::string key, std::string value, bool storable);

// The effective value of an option, "" when unset. Never fails.
std::string get_option(std::string_view key);
// Defaults, overlaid by the stored options, overlaid by the forced ones.
OptionMap get_options();

// Stores, replaces or removes (empty value, forced key, value equal to the default)
// the stored value; saves Config2 when the stored map changed.
Result<> set_option(std::string key, std::string value);
// Replaces the stored map by the storable part of `options` (empty values included:
// they hide a default); saves when that differs from what is stored.
Result<> set_options(OptionMap options);

// No proxy is configured and "allow-websocket" is not exactly "Y".
bool direct_udp_allowed();

}  // namespace qmz_common::config
