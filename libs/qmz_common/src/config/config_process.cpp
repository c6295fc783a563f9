// The process's Config record as a release has it: loaded once, at first use (tests
// link config_seams.cpp instead).
#include "libs/qmz_common/src/config/config.h"

namespace qmz_common::config {

Guarded<Config>& CONFIG() {
  static auto& config = *new Guarded<Config>(init_config());
  return config;
}

}  // namespace qmz_common::config
