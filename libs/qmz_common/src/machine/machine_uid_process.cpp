// The process's identity state as a release has it: one for the whole process (tests
// link machine_uid_seams.cpp instead).
#include "libs/qmz_common/src/machine/machine_uid.h"

namespace qmz_common {

detail::MachineUidState& detail::machine_uid_state() {
  static auto& state = *new MachineUidState();
  return state;
}

}  // namespace qmz_common
