/*
 * Returns one fixed error for any target, time-out or relay setting.
 */
#include "libs/qmz_common/src/webrtc/connect.h"

namespace qmz_common::webrtc {

Task<Result<WebRtcStream>> connect_webrtc(std::string, std::uint64_t, bool) {
  co_return fail("WebRTC I/O runtime unavailable");
}

}  // namespace qmz_common::webrtc
