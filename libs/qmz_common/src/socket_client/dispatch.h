// The connection to a target text, the transport chosen by the text: "webrtc://"
// (exact case) goes to WebRTC, a target that the WebSocket URL rule turns into a
// "ws://" or "wss://" URL to WebSocket, anything else to TCP (direct or through the
// configured proxy) with the text itself. Errors are the transport's, unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "libs/qmz_common/src/helpers/async.h"
#include "libs/qmz_common/src/stream/transport_stream.h"

namespace qmz_common {

Task<Result<TransportStream>> connect_endpoint(std::string_view target, std::uint64_t timeout_ms);
Task<Result<TransportStream>> connect_endpoint_text(std::string target, std::uint64_t timeout_ms);

}  // namespace qmz_common
