// The login name of the process's effective user.
#pragma once

#include <string>

namespace libvantorel::common {

// From the user database, trailing NUL characters removed; "Unknown" when it cannot
// be read.
std::string current_username();

}  // namespace libvantorel::common
