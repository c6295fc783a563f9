// A small SDP reader: enough structure to find the DTLS fingerprint of an offer.
//
// Lines end at LF; a CR at a line's end is dropped and empty lines are skipped. Every
// other line must begin with a letter and "=", else "invalid SDP line {n}" (n counts
// every line from 1). Lines before the first "m=" are the session level; each "m="
// opens a media section whose media type is the first word of its value. Attribute
// lines "a=key" and "a=key:value" become (key, optional value) pairs in order.
#pragma once

#include "libs/qmz_common/src/webrtc/endpoint.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/qmz_common/src/error/error.h"

namespace qmz_common::webrtc {

struct SdpAttribute {
  std::string key;
  std::optional<std::string> value;
};

struct SdpMedia {
  std::string media;  // "application", "audio", ...
  std::vector<SdpAttribute> attributes;
};

struct Sdp {
  std::vector<SdpAttribute> attributes;  // session level
  std::vector<SdpMedia> media;
};

Result<Sdp> parse_sdp(std::string_view text);

// The value of the "fingerprint" attribute ("sha-256 AB:CD:..."): the first one at
// the session level when it has a value, else the first valued one among the
// "application" sections, else "SDP fingerprint attribute not found".
Result<std::string> sdp_fingerprint(std::string_view sdp);

// The values of a remote description that the WebRTC stack takes on trust (it asserts
// on some): "a=setup" one of actpass, active and passive (active or passive in an
// answer), "a=max-message-size" and "a=sctp-port" decimal numbers in their ranges.
// Otherwise an InvalidData error "invalid remote SDP: {}" naming the attribute.
Result<void> check_remote_sdp(std::string_view sdp, SdpType type);

}  // namespace qmz_common::webrtc
