/*
 * Checks the SDP reader through its parsed structure and through the fingerprint search, whose
 * table also covers the parser's line errors. The remote-description check has no case here.
 */
#include "libs/qmz_common/src/webrtc/sdp.h"

#include <gtest/gtest.h>

namespace qmz_common::webrtc {
namespace {

TEST(Sdp, ReadsSessionAndMediaAttributes) {
  // Mixes CRLF and LF ends, holds an empty line and ends without an LF, so the parser's last-line
  // path runs too.
  auto sdp = parse_sdp("v=0\r\na=group:BUNDLE 0\r\n\r\na=ice-lite\nm=application 9 UDP/DTLS/SCTP x\r\n"
                       "a=mid:0\r\nm=audio 9 RTP/AVP 0");
  ASSERT_TRUE(sdp);
  ASSERT_EQ(sdp->attributes.size(), 2u);
  EXPECT_EQ(sdp->attributes[0].key, "group");
  EXPECT_EQ(sdp->attributes[0].value, "BUNDLE 0");
  EXPECT_EQ(sdp->attributes[1].key, "ice-lite");
  EXPECT_FALSE(sdp->attributes[1].value);
  ASSERT_EQ(sdp->media.size(), 2u);
  EXPECT_EQ(sdp->media[0].media, "application");
  EXPECT_EQ(sdp->media[0].attributes.size(), 1u);
  EXPECT_EQ(sdp->media[1].media, "audio");
}

TEST(Sdp, Fingerprint) {
  // In "first valued application section" the sha-1 value is passed over because a valueless
  // fingerprint comes before it in the same section; the result is the second section's "sha-256
  // FF".
  struct Case {
    const char* name;
    std::string sdp;
    std::string want;  // empty: the error text below
    std::string error;
  } cases[] = {
      {"session", "v=0\na=fingerprint:sha-256 AB:CD\nm=application 9 x\na=fingerprint:sha-1 00\n",
       "sha-256 AB:CD", ""},
      {"application only", "v=0\nm=application 9 x\na=fingerprint:sha-256 01:02\n", "sha-256 01:02", ""},
      {"valueless session one", "v=0\na=fingerprint\nm=application 9 x\na=fingerprint:sha-256 0A\n",
       "sha-256 0A", ""},
      {"first valued application section",
       "v=0\nm=application 9 x\na=fingerprint\na=fingerprint:sha-1 ignored\nm=application 9 y\n"
       "a=fingerprint:sha-256 FF\n",
       "sha-256 FF", ""},
      {"other media type", "v=0\nm=audio 9 x\na=fingerprint:sha-256 01\n", "",
       "SDP fingerprint attribute not found"},
      {"none", "v=0\r\n", "", "SDP fingerprint attribute not found"},
      {"key must match exactly", "v=0\na=Fingerprint:sha-256 01\na=fingerprints:x\n", "",
       "SDP fingerprint attribute not found"},
      {"bad line", "v=0\n\nfoo\n", "", "invalid SDP line 3"},
      {"digit type", "v=0\n1=x\n", "", "invalid SDP line 2"},
      {"missing =", "v\n", "", "invalid SDP line 1"},
  };
  for (const auto& c : cases) {
    auto r = sdp_fingerprint(c.sdp);
    // No row expects an empty fingerprint, so an empty `want` can mark the failing rows.
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    } else {
      // Ends the test before `*r` could read a missing value; the name tells which row failed.
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace qmz_common::webrtc
