// The handler's branches over the process-wide connection state and process control:
// click and mouse-move times, the controlling-session count, whether any connection
// is active, the video-connection count, the remote-modify permission, the two steps
// of a switch of sides (a request hands out a fresh UUID and registers a switch grant
// in the background; a confirmation checks or consumes a UUID), and Close, which ends
// the process (in the product's main process after removing the user's main socket,
// waiting 1.5 s, starting the application bundle anew and waiting 0.3 s more).
// Close never answers; the others answer as their message asks.
#pragma once

#include <optional>
#include <string>

#include "libs/qmz_common/src/helpers/async.h"
#include "src/ipc/connection.h"

namespace libvantorel::ipc {

qmz_common::Task<void> switch_sides_request(std::string id, IpcConnection& connection);
qmz_common::Task<void> switch_sides_uuid(std::tuple<std::string, std::string, SwitchSidesUuidAction,
                                                    std::optional<bool>> payload,
                                         IpcConnection& connection);
// Does not return.
qmz_common::Task<void> close_on_request();

}  // namespace libvantorel::ipc
