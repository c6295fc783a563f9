// Who owns the console: the user of the graphical session in front of the machine.
#pragma once

#include <sys/types.h>

#include <optional>

namespace port {

// The owner of "/dev/console" (links followed); nothing when it cannot be read.
std::optional<uid_t> console_owner() noexcept;

}  // namespace port
