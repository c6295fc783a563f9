// The launchd property lists the service writes on "--write-plists", from the
// embedded templates: the daemon's in "/Library/LaunchDaemons" and the agent's in
// "/Library/LaunchAgents", both named after the application, with the product's
// identifiers in them rewritten for the installed application. Nothing is chowned,
// no directory made, and launchd is not told.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "libs/qmz_common/src/error/error.h"

namespace libvantorel::platform::macos {

// Rewrites the three product identifiers of a template, in this order, each step
// also acting on what an earlier one inserted: "com.quendal.vantorel" by the bundle
// identifier (when there is one), "vantorel" by the application name in full Unicode
// lower case, "Vantorel" by the application name. The application name is read
// afresh for each step. `xml_text` escapes every inserted value for XML character
// data, so that any name gives a well-formed property list.
std::string correct_app_name(std::string_view tmpl, const std::optional<std::string>& bundle_id,
                             bool xml_text = false);
// The same with the main bundle's identifier, for the scripts (no escaping).
std::string correct_app_name(std::string_view tmpl);

// The full Unicode lower case of a UTF-8 text (root locale).
std::string unicode_lower(std::string_view text);

// Both lists are prepared before anything is written; the daemon's is written first.
qmz_common::Result<> write_plists();

// Replaces the file by the contents through "PATH.tmp.PID" (created exclusively,
// mode 0644, flushed to the device, renamed over the target); the temporary file is
// removed on every failure, and the target is either the old file or the whole new one.
qmz_common::Result<> write_file_atomically(const std::string& path, std::span<const unsigned char> contents);

}  // namespace libvantorel::platform::macos
