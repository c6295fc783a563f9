#include "libs/qmz_common/src/webrtc/setup.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "libs/qmz_common/src/webrtc/endpoint.h"
#include "libs/qmz_common/src/webrtc/webrtc.h"

namespace qmz_common::webrtc {
namespace {

// The endpoint of an arbitrary JSON text.
std::string endpoint_of(std::string_view json) {
  std::string b64(sodium_base64_ENCODED_LEN(json.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(json.data()), json.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  b64.resize(b64.size() - 1);
  return "webrtc://" + b64;
}

std::size_t table_size() {
  return block_on([]() -> Task<std::size_t> { co_return (co_await WEBRTC_SESSIONS().lock())->size(); }());
}

// Bad targets fail before any peer connection exists: nothing lands in the table.
TEST(WebRtcSetup, BadTargetsCreateNothing) {
  const struct {
    std::string target;
    std::string error;
  } cases[] = {
      {"webrtc:/x", "Invalid WebRTC endpoint format"},
      {"webrtc://e30", "Failed to decode Base64 SDP"},
      {endpoint_of("{}"), "invalid session description: missing or non-text \"type\""},
      {endpoint_of("[1]"), "invalid session description: not a JSON object"},
      {endpoint_of(R"({"type":"offer","sdp":1})"), "invalid session description: missing or non-text \"sdp\""},
      {endpoint_of(R"({"type":"nonsense","sdp":""})"), "invalid session description: unknown type \"nonsense\""},
      {endpoint_of(R"({"type":"offer","sdp":"v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"})"),
       "SDP fingerprint attribute not found"},
  };
  for (const auto& c : cases) {
    auto r = block_on(connect_webrtc(c.target, 1000));
    ASSERT_FALSE(r) << c.target;
    EXPECT_EQ(r.error().message(), c.error) << c.target;
  }
  EXPECT_EQ(table_size(), 0u);
}

TEST(WebRtcSetup, SessionDescriptionTakesTypeAndSdpOnly) {
  auto d = read_session_description(R"({"ice_policy":"all","sdp":"v=0\r\n","type":"answer","x":[1]})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->type, SdpType::Answer);
  EXPECT_EQ(d->sdp, "v=0\r\n");
  EXPECT_FALSE(read_session_description("{\"type\":\"offer\""));
}

// An offerer's own stream: the remote answer and candidates are checked before the
// stack sees them.
TEST(WebRtcSetup, AnswerAndCandidateChecks) {
  auto s = block_on(connect_webrtc("", 1000));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->local_endpoint->starts_with("webrtc://"));
  EXPECT_TRUE(s->session_key.starts_with("sha-256 "));
  EXPECT_EQ(table_size(), 1u);
  // Our own offer is no answer.
  auto own = block_on(webrtc_apply_remote_answer(*s, *s->local_endpoint));
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().message(), "WebRTC remote description is not an answer");
  const struct {
    std::string text;
    std::string error;
  } bad[] = {
      {"nope", "invalid ICE candidate: "},
      {R"({"sdpMid":""})", "invalid ICE candidate: missing or non-text \"candidate\""},
      {R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host","sdpMLineIndex":1})",
       "invalid ICE candidate: \"sdpMLineIndex\" is not 0"},
      {R"({"candidate":"candidate:garbage"})", "invalid ICE candidate: "},
  };
  for (const auto& c : bad) {
    auto r = block_on(webrtc_add_remote_candidate(*s, c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
  }
  // Held until the answer is set; any "sdpMid".
  EXPECT_TRUE(block_on(webrtc_add_remote_candidate(
      *s, R"({"candidate":"candidate:1 1 udp 2122194687 127.0.0.1 5000 typ host","sdpMid":"7","sdpMLineIndex":0})")));
  EXPECT_TRUE(block_on(webrtc_add_remote_candidate(
      *s, R"({"candidate":"candidate:1 1 udp 2122194687 abc.local 5000 typ host","sdpMid":""})")));
}

}  // namespace
}  // namespace qmz_common::webrtc
