// Test support for the restart requests: the process-wide requests put back as a new
// process has them (no voice-call device recorded, no flag raised), for the suites
// whose changes make requests.
#pragma once

#include <optional>

#include "src/server/restart_options.h"

namespace libvantorel::server::testing {

inline void forget_restart_requests() {
  restart_audio_service(std::nullopt, true);  // forgets the recorded device
  AUDIO_RESTART_FLAG().store(false);
  MEDIATOR_RESTART_FLAGS()[0].store(false);
  MEDIATOR_RESTART_FLAGS()[1].store(false);
  DEPLOY_FLAG().store(false);
}

}  // namespace libvantorel::server::testing
