// The Config message: named configuration entries read and written by IPC peers.
// Without a value the entry is read and always answered with Config (the name and
// the value, or no value for a name that is not readable); with a value it is written,
// and only "permanent-password" and "q8-seed-password-parameters" are answered (and a
// failed "salt" change, with SecurityConfigError). Names match exactly, letter case
// included; unknown names have no effect. The permanent password is writable but
// never readable. Salt and permanent-password changes run on the blocking pool
// under the trusted-device grant policy.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "libs/qmz_common/src/helpers/async.h"
#include "src/ipc/connection.h"

namespace libvantorel::ipc {

// Lower-case hexadecimal, a space after every fourth digit except at the end.
std::string hex_string(std::span<const std::uint8_t> bytes);

// The answer of a read.
std::optional<std::string> read_config_entry(std::string_view name);

qmz_common::Task<void> handle_config_entry(std::string name, std::optional<std::string> value,
                                           IpcConnection& connection);

}  // namespace libvantorel::ipc
