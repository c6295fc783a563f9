#include "libs/qmz_common/src/webrtc/webrtc.h"

namespace qmz_common {

Task<Result<WebRtcStream>> connect_webrtc(std::string_view, std::uint64_t) {
  co_return fail("WebRTC I/O runtime unavailable");
}

Task<Result<>> webrtc_send(WebRtcStream&, Bytes) {
  co_return fail(ErrorKind::Other, "WebRTC I/O runtime unavailable");
}

Task<Result<std::optional<Bytes>>> webrtc_next(WebRtcStream&) {
  co_return fail(ErrorKind::Other, "WebRTC I/O runtime unavailable");
}

}  // namespace qmz_common
