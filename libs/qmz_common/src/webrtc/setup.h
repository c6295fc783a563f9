// The WebRTC set-up: a "webrtc://" target (or nothing) becomes a peer connection with
// one data channel, registered in WEBRTC_SESSIONS, and a hand-off of its stream.
//
// Role: this side offers exactly when the target's JSON is empty (an empty target or
// the bare "webrtc://"), and registers under "offer:{own fingerprint}"; otherwise the
// target is the peer's offer, and it answers under "answer:{offer's fingerprint}".
// A non-empty target also raises the ICE agent's binding checks (74).
//
// A table entry is reused (the same peer connection and endpoint handed out again)
// only when its relay_only matches, it is neither abandoned nor disconnected nor
// closed, and its remote SDP equals the new one byte for byte: a fingerprint is
// public, and a forged offer must not reach another peer's stream. The first peer
// registered under a key wins; a peer set aside is closed in the background, a
// replaced handle is released without a close.
//
// SCTP congestion control stays on whatever "allow-webrtc-congestion-control" says:
// the stack has no switch for it, and a connection without it harms shared paths;
// the request is only recorded (last writer wins) and logged at debug level.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "libs/qmz_common/src/helpers/async.h"
#include "libs/qmz_common/src/webrtc/sessions.h"
#include "libs/qmz_common/src/webrtc/stack.h"
#include "libs/qmz_common/src/webrtc/stream.h"

namespace qmz_common::webrtc {

// A remote endpoint (offer or answer) longer than this is refused before it is
// decoded: a hundred times a data-only offer.
inline constexpr std::size_t kMaxRemoteEndpoint = 64 * 1024;

// A JSON text as a session description: "type" (one of the kind names) and "sdp",
// other members ignored; "invalid session description: {}" otherwise.
Result<SessionDescription> read_session_description(std::string_view json);

// A remote description reaches the stack without its candidate lines and only once
// the values the transport needs have passed check_remote_sdp; an endpoint over
// kMaxRemoteEndpoint is refused ("WebRTC endpoint is {} bytes, over the limit of {}
// bytes") before anything is made.
//
// The set-up task body (see the top of this file). No step has a time limit, and none
// waits for ICE gathering or the connection.
Task<Result<WebRtcHandoff>> webrtc_session_setup(PeerFactory& factory, std::string remote_endpoint,
                                                 std::uint64_t timeout_ms, bool relay_only);

// The offerer's side of the exchange: the peer's answer endpoint as the remote
// description. "WebRTC remote description is not an answer", or the endpoint, JSON,
// fingerprint or stack error.
Task<Result<void>> webrtc_apply_remote_answer(const WebRtcStream& stream, std::string_view endpoint);

// One remote ICE candidate in the local candidate text form ({"candidate":..,
// "sdpMid":.., "sdpMLineIndex":0, ..}; any "sdpMid"); "invalid ICE candidate: {}".
Task<Result<void>> webrtc_add_remote_candidate(const WebRtcStream& stream, std::string_view text);

// The last recorded request to turn SCTP congestion control off.
bool sctp_congestion_control_off_requested() noexcept;

}  // namespace qmz_common::webrtc
