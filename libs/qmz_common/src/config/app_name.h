// The application name and the built-in settings maps.
//
// The edition (q8Molk, q8Tarnvale for quick support, q8Prell for host only) is decided
// from VANTOREL_APPNAME or else the executable's file name, never from APP_NAME, so
// the maps follow the edition even after the custom-client file renames the product.
// Every value is created on first use, behind its own reader-writer lock; only the
// custom-client step at start-up writes them.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "libs/qmz_common/src/error/error.h"
#include "libs/qmz_common/src/helpers/guarded.h"

namespace qmz_common::config {

using SettingsMap = std::unordered_map<std::string, std::string>;

bool is_tarnvale_edition();
bool is_prell_edition();

Guarded<std::string>& APP_NAME();
Guarded<std::string>& ORG();
// Forced options, default options, built-in flags, fixed settings and presets.
Guarded<SettingsMap>& OVERWRITE_SETTINGS();
Guarded<SettingsMap>& DEFAULT_SETTINGS();
Guarded<SettingsMap>& BUILTIN_SETTINGS();
Guarded<SettingsMap>& HARD_SETTINGS();
Guarded<SettingsMap>& OVERWRITE_LOCAL_SETTINGS();
Guarded<SettingsMap>& DEFAULT_LOCAL_SETTINGS();
Guarded<SettingsMap>& OVERWRITE_DISPLAY_SETTINGS();
Guarded<SettingsMap>& DEFAULT_DISPLAY_SETTINGS();

// Built-in flags: the key's value in BUILTIN_SETTINGS equals the one-letter value
// exactly (a missing key is false).
bool no_register_device();                     // "register-device" is "N"
bool is_change_permanent_password_disabled();  // "disable-change-permanent-password" is "Y"
bool is_unlock_pin_disabled();                 // "disable-unlock-pin" is "Y"

// A copy of the application name.
std::string app_name();

// Whether a name may serve as the application name: it becomes a file-name component
// of paths, so empty, ".", "..", "/", NUL and control characters and names longer
// than 64 bytes are refused, with the reason.
Result<> validate_app_name(std::string_view name);

// The edition's application name and contents of a map, as they are created (for tests
// and the custom-client step's reporting).
std::string edition_app_name();
SettingsMap edition_overwrite_settings();
SettingsMap edition_builtin_settings();
SettingsMap edition_hard_settings();

}  // namespace qmz_common::config
