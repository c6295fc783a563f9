#include "libs/qmz_common/src/webrtc/webrtc.h"

namespace qmz_common::webrtc {

Task<Result<WebRtcStream>> connect_webrtc(std::string_view target, std::uint64_t timeout_ms, bool relay_only) {
  return connect_webrtc_text(std::string(target), timeout_ms, relay_only);
}

Task<Result<WebRtcStream>> connect_webrtc_text(std::string, std::uint64_t, bool) {
  co_return fail("WebRTC I/O runtime unavailable");
}

}  // namespace qmz_common::webrtc
