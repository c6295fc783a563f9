// Who is at the machine: the user of the graphical session in front of it.
//
// On macOS that is the owner of "/dev/console". On Linux /dev/console always belongs
// to root: there it is the user of seat0's active session as systemd-logind publishes
// it (sd-login), and the owner of /dev/console only where no logind runs (no
// "/run/systemd/seats/", which logind makes when it starts) or where libsystemd is
// missing (it is loaded for each question, not linked).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace port {

// The console user; nothing when seat0 has no active session or the answer cannot be
// read.
std::optional<uid_t> console_owner() noexcept;

// The owner field that a long listing ("ls FLAG") of the console device shows, where
// that listing does not name the console user. On Linux: console_owner() as a decimal
// id for a flag with "n", as its login name (the id when it has none) for a flag with
// "l", empty for any other flag or without a console user. On macOS nothing: there the
// listing of "/dev/console" itself names it.
std::optional<std::string> console_owner_field(std::string_view flag);

}  // namespace port
