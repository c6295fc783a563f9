// The WebRTC branch of the connection set-up: a "webrtc://" target becomes a
// claimed WebRtcStream. The set-up itself (peer connection, negotiation, cached
// peers) needs a WebRTC stack adapter, which this build does not have yet, so every
// call answers "WebRTC I/O runtime unavailable".
#pragma once

#include <cstdint>
#include <string>

#include "libs/qmz_common/src/helpers/async.h"
#include "libs/qmz_common/src/webrtc/stream.h"

namespace qmz_common::webrtc {

// The target unchanged ("webrtc://..." or empty), the time-out that becomes the
// stream's send time-out, and whether ICE is restricted to relayed candidates.
Task<Result<WebRtcStream>> connect_webrtc(std::string target, std::uint64_t timeout_ms, bool relay_only = false);

}  // namespace qmz_common::webrtc
