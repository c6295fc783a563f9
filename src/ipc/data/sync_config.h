// The payload of configuration sync: the Config and Config2 records, in that order.
// Config2 is the configuration store's record; the main record is not there yet, so
// its object is held as an empty record that reads any object and writes {} until
// it is.
#pragma once

#include <utility>

#include "libs/qmz_common/src/config/config_json.h"
#include "libs/qmz_common/src/json/codec.h"

namespace libvantorel::ipc {

struct PendingConfig {
  bool operator==(const PendingConfig&) const = default;
};
constexpr auto json_record(const PendingConfig*) {
  return qmz_common::json::record("Config").with_defaults();
}

using SyncConfigPayload = std::pair<PendingConfig, qmz_common::config::Config2>;

}  // namespace libvantorel::ipc
