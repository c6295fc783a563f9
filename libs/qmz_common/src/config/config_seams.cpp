/*
 * Holds the Config record behind CONFIG() in a renewable holder: init_config fills it at first
 * use, and again at the first use after forget_config().
 */
#include "libs/qmz_common/src/config/config_seams.h"

#include "libs/qmz_common/src/config/config.h"
#include "libs/qmz_common/src/helpers/renewable.h"

namespace qmz_common::config {

namespace {

Renewable<Guarded<Config>>& renewable_config() {
  static auto& config = *new Renewable<Guarded<Config>>();
  return config;
}

}  // namespace

Guarded<Config>& CONFIG() {
  return renewable_config().get([] { return new Guarded<Config>(init_config()); });
}

void forget_config() { renewable_config().forget(); }

}  // namespace qmz_common::config
