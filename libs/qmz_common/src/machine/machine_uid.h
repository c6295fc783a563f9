// The machine identity that the configuration field key is built from: the platform
// UUID text (port::platform_uuid), read once per process into MACHINE_UID. The first
// get_uuid waits for up to 16 tries 50 ms apart (8 when the effective user is not
// root); while the identity cannot be had, each get_uuid asks the platform once more
// and otherwise stands in the public key of the device key pair. Never fails.
// Needs: port::machine, port::users, the device key pair (config/key_pair.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "libs/qmz_common/src/helpers/guarded.h"

namespace qmz_common {

namespace detail {

// What the process keeps of its identity (machine_uid_process.cpp; tests link
// machine_uid_seams.cpp instead).
struct MachineUidState {
  std::once_flag first_acquisition;
  std::atomic<int> failure_lines{0};
  Guarded<std::optional<std::vector<std::uint8_t>>> uid;
};
MachineUidState& machine_uid_state();

}  // namespace detail

// Empty until an attempt succeeds; then set once and never replaced.
Guarded<std::optional<std::vector<std::uint8_t>>>& MACHINE_UID();

std::vector<std::uint8_t> get_uuid();
// The first acquisition, run once inside the first get_uuid of the process.
void init_machine_uid();

}  // namespace qmz_common
