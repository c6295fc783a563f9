// The root update installer's rules. The application name becomes part of paths,
// launchd labels and the generated update script, where several values stand
// unquoted, so it is held to a stricter rule than the configuration's.
#pragma once

#include <string_view>

#include "libs/qmz_common/src/error/error.h"

namespace libvantorel::platform::macos {

// Not empty; an ASCII letter, digit or "_" first, then only ASCII letters, digits,
// "_" and "-". Errors: "Application name must not be empty.", "Application name must
// start with a letter, number, or underscore and contain only letters, numbers,
// hyphens, and underscores."
qmz_common::Result<> validate_app_name(std::string_view name);

}  // namespace libvantorel::platform::macos
