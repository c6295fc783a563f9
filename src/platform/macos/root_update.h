// The root update installer's rules. The application name becomes part of paths,
// launchd labels and the generated update script, where several values stand
// unquoted, so it is held to a stricter rule than the configuration's.
#pragma once

#include <string>
#include <string_view>

#include "libs/qmz_common/src/error/error.h"

namespace libvantorel::platform::macos {

// Not empty; an ASCII letter, digit or "_" first, then only ASCII letters, digits,
// "_" and "-". Errors: "Application name must not be empty.", "Application name must
// start with a letter, number, or underscore and contain only letters, numbers,
// hyphens, and underscores."
qmz_common::Result<> validate_app_name(std::string_view name);

// Prepares the swap while the old application runs (a 0700 work directory with the
// extracted, checked bundle of `image`, whose version must be `expected_version`,
// and backups of the two installed launchd lists), writes the update script there
// and starts it detached as "/bin/bash SCRIPT". Success means only that the script
// was started. Refuses when a remote session is active at any of four checks, and
// when the installed bundle has a ".bak" or ".failed-update" beside it. The
// application name is read once: every path, label and script value comes from it.
qmz_common::Result<> install_root_update(const std::string& image, const std::string& expected_version);

}  // namespace libvantorel::platform::macos
