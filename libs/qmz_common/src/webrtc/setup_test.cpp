/*
 * Checks the set-up from both ends: what it refuses, and which peer it hands out when the table
 * already holds one. The first cases go through connect_webrtc with whole targets, the later ones
 * call the set-up task directly on a factory of in-memory peers that records each peer and its
 * settings. The session table is shared by the process, so the fixture empties it before a case
 * and the tests read it back under its lock. Streams returned by the helper are claimed, so a test
 * keeps them in variables for as long as it needs the peers open.
 */
#include "libs/qmz_common/src/webrtc/setup.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "libs/qmz_common/src/log/capture_sink.h"
#include "libs/qmz_common/src/webrtc/endpoint.h"
#include "libs/qmz_common/src/webrtc/memory_stack.h"
#include "libs/qmz_common/src/webrtc/webrtc.h"

namespace qmz_common::webrtc {
namespace {

// The endpoint of an arbitrary JSON text.
std::string endpoint_of(std::string_view json) {
  // The length macro counts the terminating NUL that libsodium writes, and the resize below drops
  // it: for "{}" the buffer has 5 bytes and 4 remain.
  std::string b64(sodium_base64_ENCODED_LEN(json.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(json.data()), json.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  b64.resize(b64.size() - 1);
  return "webrtc://" + b64;
}

std::size_t table_size() {
  return block_on([]() -> Task<std::size_t> { co_return (co_await WEBRTC_SESSIONS().lock())->size(); }());
}

// Each case starts with an empty session table: earlier cases of this process leave
// their peers in it (dropped here, outside the table's lock).
class WebRtcSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The entries are swapped into a local table, so the old handles are destroyed when SetUp
    // returns and the lock is long released.
    SessionTable earlier = block_on([]() -> Task<SessionTable> {
      SessionTable taken;
      (co_await WEBRTC_SESSIONS().lock())->swap(taken);
      co_return taken;
    }());
  }
};

// Bad targets fail before any peer connection exists: nothing lands in the table.
TEST_F(WebRtcSetup, BadTargetsCreateNothing) {
  // The cases follow the order of the checks, each getting one step further: prefix, Base64 (this
  // one lacks its padding), JSON shape, member types, kind name, and at last an SDP without a
  // fingerprint.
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

TEST_F(WebRtcSetup, SessionDescriptionTakesTypeAndSdpOnly) {
  // Unknown members and a different order are harmless; only the two wanted members are looked up.
  auto d = read_session_description(R"({"ice_policy":"all","sdp":"v=0\r\n","type":"answer","x":[1]})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->type, SdpType::Answer);
  EXPECT_EQ(d->sdp, "v=0\r\n");
  // The object is never closed, so the text fails as JSON before its members are looked at.
  EXPECT_FALSE(read_session_description("{\"type\":\"offer\""));
}

// An offerer's own stream: the remote answer and candidates are checked before the
// stack sees them.
TEST_F(WebRtcSetup, AnswerAndCandidateChecks) {
  auto s = block_on(connect_webrtc("", 1000));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->local_endpoint->starts_with("webrtc://"));
  EXPECT_TRUE(s->session_key.starts_with("sha-256 "));
  // The offer is registered as soon as the set-up ends, with no answer received yet.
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
    // Only the beginning is compared, because the rest may come from the JSON parser or the stack.
    // The "candidate:garbage" case passes the JSON checks and is refused by the connection itself.
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
  }
  // Held until the answer is set; any "sdpMid".
  EXPECT_TRUE(block_on(webrtc_add_remote_candidate(
      *s, R"({"candidate":"candidate:1 1 udp 2122194687 127.0.0.1 5000 typ host","sdpMid":"7","sdpMLineIndex":0})")));
  EXPECT_TRUE(block_on(webrtc_add_remote_candidate(
      *s, R"({"candidate":"candidate:1 1 udp 2122194687 abc.local 5000 typ host","sdpMid":""})")));
}

// ---- the set-up's rules, on in-memory peers -----------------------------------------

WebRtcStream setup(memory::MemoryFactory& factory, std::string target, bool relay_only = false) {
  // The 0 is the send time-out stored in the stream; the set-up itself does not use it.
  auto handoff = block_on(webrtc_session_setup(factory, std::move(target), 0, relay_only));
  EXPECT_TRUE(handoff) << handoff.error().message();
  // The result holds a claim, so the peer is closed in the background when the last such stream
  // goes.
  return *claim_handoff(*handoff);
}

// The table is an ordered map, so the keys come out sorted and can be compared with a fixed list.
std::vector<std::string> table_keys() {
  return block_on([]() -> Task<std::vector<std::string>> {
    std::vector<std::string> k;
    for (const auto& [key, s] : *co_await WEBRTC_SESSIONS().lock()) k.push_back(key);
    co_return k;
  }());
}

bool logged(const log::CaptureLog& log, std::string_view text) {
  for (const auto& l : log.sink->lines())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

TEST_F(WebRtcSetup, RolesKeysAndBindingChecks) {
  memory::MemoryFactory factory;
  const WebRtcStream offerer = setup(factory, "");
  const WebRtcStream prefix = setup(factory, "webrtc://");
  const WebRtcStream answerer = setup(factory, *offerer.local_endpoint);
  // Each record pairs the peer with the settings it was made with, in the order of the calls
  // above.
  const auto made = factory.made();
  ASSERT_EQ(made.size(), 3u);
  EXPECT_FALSE(made[0].second.many_binding_checks);
  EXPECT_TRUE(made[1].second.many_binding_checks);  // the bare prefix offers too
  EXPECT_TRUE(made[2].second.many_binding_checks);
  EXPECT_EQ(offerer.session_key, made[0].first->fingerprint());
  EXPECT_EQ(answerer.session_key, offerer.session_key);  // the offer's fingerprint
  // The answer's key sorts before the offers. The order of the two offers relies on the second
  // peer's fingerprint sorting after the first's.
  EXPECT_EQ(table_keys(), (std::vector<std::string>{"answer:" + offerer.session_key, "offer:" + offerer.session_key,
                                                    "offer:" + prefix.session_key}));
  // Answers are read from the endpoint the offerer produced.
  auto answer = decode_webrtc_endpoint(*answerer.local_endpoint);
  ASSERT_TRUE(answer);
  EXPECT_EQ(read_session_description(*answer)->type, SdpType::Answer);
}

// Reuse needs the same relay_only, a peer neither abandoned, disconnected nor closed,
// and the same offer; every refusal makes a new peer that takes the entry.
TEST_F(WebRtcSetup, CachedPeerReuseRules) {
  memory::MemoryFactory factory;
  const WebRtcStream offer = setup(factory, "");
  const std::string key = "answer:" + offer.session_key;
  // The reuse messages looked for below are logged at debug level, so the capture has to include
  // it.
  log::CaptureLog log("debug");
  // Holding this stream matters: if it were dropped, its peer would close and leave the table, and
  // the next call would find nothing to reuse.
  const WebRtcStream first = setup(factory, *offer.local_endpoint);
  const WebRtcStream again = setup(factory, *offer.local_endpoint);
  EXPECT_EQ(again.peer_connection, first.peer_connection);
  EXPECT_EQ(*again.local_endpoint, *first.local_endpoint);
  EXPECT_TRUE(logged(log, "Start webrtc with cached peer"));

  // Only relay_only differs from the calls before. The new peer takes over the entry, so the later
  // calls must ask for true to match it.
  const WebRtcStream relay = setup(factory, *offer.local_endpoint, true);
  EXPECT_NE(relay.peer_connection, first.peer_connection);
  EXPECT_TRUE(logged(log, "Ignoring cached webrtc peer (relay_only false, wanted true)"));

  // The flag is shared between copies of a stream, so setting it here also changes the handle in
  // the table.
  relay.disconnected->store(true);
  const WebRtcStream after_disconnect = setup(factory, *offer.local_endpoint, true);
  EXPECT_NE(after_disconnect.peer_connection, relay.peer_connection);

  // The use record is shared in the same way; setting the mark by hand stands for an
  // abandoned-peer check that has already run.
  after_disconnect.use_record->abandoned.store(true);
  const WebRtcStream after_abandon = setup(factory, *offer.local_endpoint, true);
  EXPECT_NE(after_abandon.peer_connection, after_disconnect.peer_connection);
  EXPECT_EQ(factory.made().size(), 5u);  // the offerer and four answering peers
  auto keys = table_keys();
  // Refused entries are replaced under the same key, so the four answering peers leave one entry.
  EXPECT_EQ(std::count(keys.begin(), keys.end(), key), 1);

  // Another offer under the same fingerprint: its own peer, and one line for it.
  auto json = decode_webrtc_endpoint(*offer.local_endpoint);
  ASSERT_TRUE(json);
  auto forged = *read_session_description(*json);
  // The added line changes the SDP bytes but not the fingerprint, so the set-up finds the same key
  // with a different offer.
  forged.sdp += "a=x-forged\r\n";
  // relay_only is true to match the cached entry; otherwise the reuse test would stop at that
  // mismatch and never compare the offers.
  const WebRtcStream other = setup(factory, *encode_webrtc_endpoint(forged, false), true);
  EXPECT_NE(other.peer_connection, after_abandon.peer_connection);
  std::size_t lines = 0;
  for (const auto& l : log.sink->lines())
    lines += l.find("Ignoring cached webrtc peer: a different offer under the same key") != std::string::npos;
  // The set-up meets the mismatch twice, before negotiating and again when registering, and must
  // report it once.
  EXPECT_EQ(lines, 1u);
}

}  // namespace
}  // namespace qmz_common::webrtc
