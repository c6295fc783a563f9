/*
 * Checks the endpoint format from both sides: the exact SDP and JSON that encoding produces, and
 * the error for each way decoding can fail. Encoded endpoints are mostly read back through the
 * decoder, so the expected values are readable JSON instead of base64.
 */
#include "libs/qmz_common/src/webrtc/endpoint.h"

#include <gtest/gtest.h>

#include "libs/qmz_common/src/helpers/base64.h"
#include "libs/qmz_common/src/log/capture_sink.h"

namespace qmz_common::webrtc {
namespace {

// A failed decode is recorded and gives an empty string, so the caller's comparison fails as well,
// without reading a value that is not there.
std::string json_of(const std::string& endpoint) {
  auto text = decode_webrtc_endpoint(endpoint);
  EXPECT_TRUE(text) << endpoint;
  return text ? *text : "";
}

// Comparison is byte for byte. In "v=0\r" no LF follows, so the CR counts as content and the added
// CR LF makes two CRs in a row.
TEST(Endpoint, NormalizesLinesAndDropsCandidates) {
  struct Case {
    std::string sdp, want;
  } cases[] = {
      {"v=0\r\na=candidate:1 1 udp 1 10.0.0.1 9 typ host\r\na=end-of-candidates\r\ns=-\r\n",
       "v=0\r\ns=-\r\n"},
      {"v=0\na=candidate:1 1 udp 1 10.0.0.1 9 typ host\na=end-of-candidates\ns=-\n", "v=0\r\ns=-\r\n"},
      {"v=0\ns=-", "v=0\r\ns=-\r\n"},              // last line without a line end
      {"v=0\r", "v=0\r\r\n"},                       // a CR at the very end stays
      {"v=0\n\nt=0 0\n", "v=0\r\n\r\nt=0 0\r\n"},  // empty lines stay
      {"", ""},
      {"a=candidate:x", ""},
      {"A=candidate:x\na=Candidate:y\n", "A=candidate:x\r\na=Candidate:y\r\n"},  // exact match only
      {"v=0\r\r\n", "v=0\r\r\n"},  // only the CR before the LF goes
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_endpoint_sdp(c.sdp), c.want) << c.sdp;
}

TEST(Endpoint, MembersInOrderAndRelayOnlyDropsPolicy) {
  const SessionDescription offer{SdpType::Offer, "v=0\r\na=candidate:1\r\n"};
  EXPECT_EQ(json_of(*encode_webrtc_endpoint(offer, false)),
            R"({"ice_policy":"all","sdp":"v=0\r\n","type":"offer"})");
  EXPECT_EQ(json_of(*encode_webrtc_endpoint(offer, true)), R"({"sdp":"v=0\r\n","type":"offer"})");
  const SessionDescription crlf{SdpType::Answer, "v=0\r\ns=-\r\n"};
  const SessionDescription lf{SdpType::Answer, "v=0\ns=-\n"};
  // The same description gives the same endpoint whether its lines end in CR LF or LF.
  EXPECT_EQ(*encode_webrtc_endpoint(crlf, false), *encode_webrtc_endpoint(lf, false));
  const auto endpoint = *encode_webrtc_endpoint({SdpType::Unspecified, "x=\"q\"\t"}, false);
  EXPECT_TRUE(endpoint.starts_with("webrtc://"));
  EXPECT_EQ(json_of(endpoint), R"({"ice_policy":"all","sdp":"x=\"q\"\t\r\n","type":"Unspecified"})");
  for (auto [type, name] : {std::pair{SdpType::Pranswer, "pranswer"}, {SdpType::Rollback, "rollback"}})
    EXPECT_EQ(sdp_type_name(type), name);
}

TEST(Endpoint, DecodeErrorsAreInvalidInputAndNotLogged) {
  log::CaptureLog log;
  // "v=01" makes the JSON 52 bytes long, one more than a multiple of 3, so its base64 ends in "=="
  // and there is padding to strip.
  const std::string good = *encode_webrtc_endpoint({SdpType::Offer, "v=01\n"}, false);
  std::string unpadded = good;
  while (unpadded.ends_with('=')) unpadded.pop_back();
  ASSERT_NE(unpadded, good);
  const std::vector<std::uint8_t> bad_utf8{0xff, 0xfe, 'x'};
  // The cases follow the decoder's steps: prefix, base64, UTF-8. "e31=" differs from "e30=", the
  // text {}, only in the spare bits after the second byte, which strict decoding wants to be zero.
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "Invalid WebRTC endpoint format"},
      {"webrtc:/", "Invalid WebRTC endpoint format"},
      {"WEBRTC://" + good.substr(9), "Invalid WebRTC endpoint format"},
      {unpadded, "Failed to decode Base64 SDP"},
      {"webrtc://e30= ", "Failed to decode Base64 SDP"},
      {"webrtc://e31=", "Failed to decode Base64 SDP"},  // bits left over
      {"webrtc://" + base64_encode(bad_utf8), "Failed to convert decoded bytes to UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = decode_webrtc_endpoint(c.text);
    // The error may be read only from a failed result, so the test stops here otherwise.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  }
  EXPECT_EQ(*decode_webrtc_endpoint("webrtc://"), "");
  EXPECT_EQ(*decode_webrtc_endpoint("webrtc://e30="), "{}");
  EXPECT_TRUE(log.sink->lines().empty());
}

}  // namespace
}  // namespace qmz_common::webrtc
