// The user database, as the configuration paths and the service's log lines need it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace port {

// The home directory of a user's entry, when the entry exists and names one.
std::optional<std::string> home_directory_of(uid_t uid);
// The login name of a user's entry.
std::optional<std::string> user_name_of(uid_t uid);

}  // namespace port
