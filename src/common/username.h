// The login name of the process's effective user.
#pragma once

#include <optional>
#include <string>

namespace libvantorel::common {

// From the user database, trailing NUL characters removed; "Unknown" when it cannot
// be read.
std::string current_username();

// The name as the user database gave it (none: no entry, or the look-up failed):
// "Unknown" when there is none, it is empty or not UTF-8; else without its trailing
// NUL characters.
std::string username_or_unknown(std::optional<std::string> name);

}  // namespace libvantorel::common
