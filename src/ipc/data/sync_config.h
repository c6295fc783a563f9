// The payload of configuration sync: the Config and Config2 records, in that order,
// as the configuration store's JSON form carries them.
#pragma once

#include <utility>

#include "libs/qmz_common/src/config/config.h"
#include "libs/qmz_common/src/config/config2.h"
#include "libs/qmz_common/src/config/config_json.h"

namespace libvantorel::ipc {

using SyncConfigPayload = std::pair<qmz_common::config::Config, qmz_common::config::Config2>;

}  // namespace libvantorel::ipc
