// The WebRTC data-channel stream as the transport stream holds it. This build has
// no WebRTC I/O runtime yet: connecting answers "WebRTC I/O runtime unavailable",
// and the frame operations of a stream report that no data channel is open.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "libs/qmz_common/src/bytes/bytes.h"
#include "libs/qmz_common/src/error/error.h"
#include "libs/qmz_common/src/helpers/async.h"

namespace qmz_common {

struct WebRtcStream {
  // Shared with the WebRTC transport: set (release) once the stream key is applied.
  std::shared_ptr<std::atomic<bool>> secured = std::make_shared<std::atomic<bool>>(false);
};

Task<Result<WebRtcStream>> connect_webrtc(std::string_view endpoint, std::uint64_t timeout_ms);
Task<Result<>> webrtc_send(WebRtcStream& stream, Bytes frame);
Task<Result<std::optional<Bytes>>> webrtc_next(WebRtcStream& stream);

}  // namespace qmz_common
