// The WebRTC transport as the transport stream uses it: the WebRTC variant holds a
// WebRtcStream, sends frames with webrtc_send, reads them with webrtc_next, sets
// `secured` (release store) for key version 0, and lets the handle go to drop it
// (the last claimed handle of a peer closes it in the background; see sessions.h).
//
// connect_webrtc is the WebRTC branch of the connection set-up: a "webrtc://"
// target becomes a claimed WebRtcStream. The set-up (setup.h) runs as a task on the
// WebRTC I/O runtime, which the caller never cancels: a caller that stops waiting
// drops the hand-off (sessions.h decides whether the peer is closed). Errors: "WebRTC
// I/O runtime unavailable", "WebRTC setup task failed: {}", "WebRTC setup handoff
// was empty", or the set-up's own. The stream is returned Connecting: sends and
// reads wait for the connection; the caller carries local_endpoint and the local
// candidates to the peer, and gives the peer's answer and candidates to
// webrtc_apply_remote_answer and webrtc_add_remote_candidate (setup.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "libs/qmz_common/src/helpers/async.h"
#include "libs/qmz_common/src/webrtc/stream.h"

namespace qmz_common::webrtc {

// The target unchanged ("webrtc://..." or empty), the time-out that becomes the
// stream's send time-out, and whether ICE is restricted to relayed candidates. The
// target is copied before the call returns.
Task<Result<WebRtcStream>> connect_webrtc(std::string_view target, std::uint64_t timeout_ms, bool relay_only = false);
// The same for an owned target.
Task<Result<WebRtcStream>> connect_webrtc_text(std::string target, std::uint64_t timeout_ms, bool relay_only = false);

}  // namespace qmz_common::webrtc

namespace qmz_common {

// The names the transport stream calls.
using webrtc::connect_webrtc;
using webrtc::webrtc_next;
using webrtc::webrtc_send;
using webrtc::WebRtcStream;

}  // namespace qmz_common
