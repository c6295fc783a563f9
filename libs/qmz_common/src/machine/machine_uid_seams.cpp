/*
 * Serves the identity state from a renewable holder that is given the way to build a new one. A
 * new state brings its own once flag, which could not be reset, so the first acquisition can run
 * again.
 */
#include "libs/qmz_common/src/machine/machine_uid_seams.h"

#include "libs/qmz_common/src/helpers/renewable.h"
#include "libs/qmz_common/src/machine/machine_uid.h"

namespace qmz_common {

namespace {

Renewable<detail::MachineUidState>& renewable_state() {
  static auto& state = *new Renewable<detail::MachineUidState>();
  return state;
}

}  // namespace

detail::MachineUidState& detail::machine_uid_state() {
  return renewable_state().get([] { return new MachineUidState(); });
}

void forget_machine_uid() { renewable_state().forget(); }

}  // namespace qmz_common
