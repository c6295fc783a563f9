// Test hook of the developers' driver (the library never reads it): the environment
// variable VANTOREL_DEV_SETTINGS names a file of "MAP KEY=VALUE" lines, MAP one of
// the eight settings maps (OVERWRITE_SETTINGS, DEFAULT_SETTINGS, BUILTIN_SETTINGS,
// HARD_SETTINGS, OVERWRITE_LOCAL_SETTINGS, DEFAULT_LOCAL_SETTINGS,
// OVERWRITE_DISPLAY_SETTINGS, DEFAULT_DISPLAY_SETTINGS). The entries are added to
// the maps before a command runs, as a custom-client file would add them. Empty lines
// are skipped; the value may be empty.
#pragma once

#include <string_view>

namespace vantorel_dev {

inline constexpr std::string_view kSettingsHookUsage =
    "    VANTOREL_DEV_SETTINGS=FILE: \"MAP KEY=VALUE\" lines added to the settings maps\n"
    "    (OVERWRITE_SETTINGS, DEFAULT_SETTINGS, OVERWRITE_LOCAL_SETTINGS, ...) first";

// Applies the file, if the variable is set. False (with the reason on standard
// error) when the file cannot be read or a line is malformed; nothing is applied then.
bool apply_settings_hook();

}  // namespace vantorel_dev
