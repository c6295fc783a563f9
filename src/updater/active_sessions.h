// Whether anybody is being served remotely right now: the users with a graphical
// session are found, the session process of each one is asked over its own IPC
// channel (src/ipc/user_channel.h) whether it has an active connection, and the
// answers reduce to one yes or no. Nothing is kept between calls.
//
// Query errors: "IPC connection failed for uid {}: {}", "IPC send failed for uid {}:
// {}", "active-connection IPC closed for uid {}", "active-connection IPC failed for
// uid {}: {}", "unexpected active-connection IPC response for uid {}".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/port/command/command.h"
#include "libs/qmz_common/src/error/error.h"
#include "libs/qmz_common/src/helpers/async.h"
#include "src/ipc/connection.h"

namespace libvantorel::updater {

using qmz_common::Result;
using qmz_common::Task;

// Runs a program by absolute path and collects its output; none when it cannot start.
using CommandRunner = std::function<std::optional<port::CommandOutput>(const std::vector<std::string>&)>;

// The users of "/usr/bin/who" whose "/bin/launchctl print gui/U" succeeds, and the
// console owner (0, the login window, without asking launchctl); {0} when nobody.
// Ascending, without duplicates. Never fails.
std::vector<std::uint32_t> gui_user_uids();
std::vector<std::uint32_t> gui_user_uids(const CommandRunner& run, const std::function<std::string()>& console_field);

// Trimmed text as an unsigned 32-bit decimal number; one leading "+" is accepted.
std::optional<std::uint32_t> parse_user_id(std::string_view text);
// The first word of each line of who's output (lines without one left out).
std::vector<std::string> who_user_names(std::string_view output);

// True: every asked session process is idle; false: one has a connection (the ids
// after it are not asked). One connection at a time, 1000 ms to connect and 1000 ms
// for the answer.
Task<Result<bool>> query_active_connections();
Task<Result<bool>> query_active_connections(std::vector<std::uint32_t> uids);

// Asks one connected session process and reads its answer: at most 64 KiB, within
// 1000 ms in all. True: idle; false: it has a connection.
Task<Result<bool>> ask_session_process(ipc::IpcConnection& connection, std::uint32_t uid);

// The query on a runtime of its own; a failure is logged at warn and reads as busy.
bool has_no_active_connections_blocking();

}  // namespace libvantorel::updater
