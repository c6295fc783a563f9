/*
 * Turns a session description into one endpoint string, and such a string back into its JSON text.
 * Encoding normalizes the SDP, writes the JSON by hand in a fixed member order and puts the prefix
 * before its base64 form. Decoding checks prefix, base64 and UTF-8 in that order and stops at the
 * first failure.
 */
#include "libs/qmz_common/src/webrtc/endpoint.h"

#include <cstdint>
#include <span>

#include "libs/qmz_common/src/helpers/base64.h"
#include "libs/qmz_common/src/helpers/utf8.h"
#include "libs/qmz_common/src/json/writer.h"

namespace qmz_common::webrtc {

std::string_view sdp_type_name(SdpType type) noexcept {
  switch (type) {
    case SdpType::Offer: return "offer";
    case SdpType::Pranswer: return "pranswer";
    case SdpType::Answer: return "answer";
    case SdpType::Rollback: return "rollback";
    case SdpType::Unspecified: break;
  }
  return "Unspecified";
}

std::string normalize_endpoint_sdp(std::string_view sdp) {
  std::string out;
  // The extra sixteenth is for the CRs added to LF-only text; shorter lines merely cause a
  // reallocation.
  out.reserve(sdp.size() + sdp.size() / 16);
  while (!sdp.empty()) {
    const std::size_t lf = sdp.find('\n');
    std::string_view line = sdp.substr(0, lf);
    // Without an LF, lf + 1 would wrap to 0 and the loop would never end.
    sdp = lf == std::string_view::npos ? std::string_view() : sdp.substr(lf + 1);
    // Only a CR that stood before the LF belongs to the line end.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("a=candidate:") || line.starts_with("a=end-of-candidates")) continue;
    out.append(line);
    out.append("\r\n");
  }
  return out;
}

Result<std::string> encode_webrtc_endpoint(const SessionDescription& description,
                                           bool relay_only) {
  std::string json = "{";
  // The policy brings its own comma, so "sdp" can also be the first member.
  if (!relay_only) json.append("\"ice_policy\":\"all\",");
  json.append("\"sdp\":");
  json::write_string(json, normalize_endpoint_sdp(description.sdp));
  json.append(",\"type\":");
  json::write_string(json, sdp_type_name(description.type));
  json.push_back('}');
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(json.data());
  std::string out(kEndpointPrefix);
  out.append(base64_encode(std::span(bytes, json.size())));
  return out;
}

Result<std::string> decode_webrtc_endpoint(std::string_view endpoint) {
  if (!endpoint.starts_with(kEndpointPrefix))
    return fail(ErrorKind::InvalidInput, "Invalid WebRTC endpoint format");
  // A bare prefix passes: its empty payload gives an empty text, not an error.
  auto bytes = base64_decode(endpoint.substr(kEndpointPrefix.size()));
  if (!bytes) return fail(ErrorKind::InvalidInput, "Failed to decode Base64 SDP");
  std::string text(bytes->begin(), bytes->end());
  if (!is_valid_utf8(text))
    return fail(ErrorKind::InvalidInput, "Failed to convert decoded bytes to UTF-8");
  return text;
}

}  // namespace qmz_common::webrtc
