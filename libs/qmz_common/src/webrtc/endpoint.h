// Endpoint strings: how two peers pass a session description out of band.
//
//   "webrtc://" + padded standard base64 of the compact JSON
//   {"ice_policy":"all","sdp":...,"type":...}  ("ice_policy" only when not relay-only)
//
// The SDP is written with CR LF line ends and without ICE candidate lines: the
// candidates travel separately. Decoding gives back the JSON text; reading it as a
// description is the caller's business. Decode errors are InvalidInput errors whose
// text is the whole message; nothing here logs.
#pragma once

#include <string>
#include <string_view>

#include "libs/qmz_common/src/error/error.h"

namespace qmz_common::webrtc {

inline constexpr std::string_view kLogTarget = "qmz_common::webrtc";
inline constexpr std::string_view kEndpointPrefix = "webrtc://";

enum class SdpType { Unspecified, Offer, Pranswer, Answer, Rollback };

// "offer", "pranswer", "answer", "rollback"; "Unspecified" for a description without
// a kind.
std::string_view sdp_type_name(SdpType type) noexcept;

struct SessionDescription {
  SdpType type = SdpType::Unspecified;
  std::string sdp;
  bool operator==(const SessionDescription&) const = default;
};

// The SDP as the endpoint carries it: lines split at LF (a CR before the LF goes with
// it), "a=candidate:" and "a=end-of-candidates" lines dropped, each kept line ended
// by CR LF.
std::string normalize_endpoint_sdp(std::string_view sdp);

// Never fails for a description (the JSON writer cannot fail); the Result keeps the
// contract of a writer that could.
Result<std::string> encode_webrtc_endpoint(const SessionDescription& description,
                                           bool relay_only);

// The JSON text an endpoint carries: "Invalid WebRTC endpoint format", "Failed to
// decode Base64 SDP" (strict base64) or "Failed to convert decoded bytes to UTF-8".
Result<std::string> decode_webrtc_endpoint(std::string_view endpoint);

}  // namespace qmz_common::webrtc
