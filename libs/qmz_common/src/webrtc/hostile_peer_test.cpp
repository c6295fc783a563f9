// What a hostile peer hands the real stack: descriptions, candidates and endpoints
// that must come back as errors (or be cut down), never abort the process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <functional>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "libs/qmz_common/src/config/app_name.h"
#include "libs/qmz_common/src/helpers/base64.h"
#include "libs/qmz_common/src/json/writer.h"
#include "libs/qmz_common/src/webrtc/endpoint.h"
#include "libs/qmz_common/src/webrtc/sessions.h"
#include "libs/qmz_common/src/webrtc/runtime.h"
#include "libs/qmz_common/src/webrtc/setup.h"
#include "libs/qmz_common/src/webrtc/tgowt/tgowt.h"
#include "libs/qmz_common/src/webrtc/webrtc.h"

namespace qmz_common::webrtc {
namespace {

// An endpoint of a description whose SDP is taken as it is (candidate lines kept).
std::string raw_endpoint(std::string_view type, std::string_view sdp) {
  std::string json = "{\"sdp\":";
  json::write_string(json, sdp);
  json.append(",\"type\":");
  json::write_string(json, type);
  json.push_back('}');
  return std::string(kEndpointPrefix) +
         base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

std::string sdp_of(std::string_view endpoint) {
  auto json = decode_webrtc_endpoint(endpoint);
  EXPECT_TRUE(json);
  auto d = read_session_description(*json);
  EXPECT_TRUE(d);
  return d->sdp;
}

// Every line that begins with `prefix` replaced by `line` (dropped when empty).
std::string replace_lines(std::string sdp, std::string_view prefix, std::string_view line) {
  std::string out;
  std::size_t at = 0;
  while (at < sdp.size()) {
    std::size_t end = sdp.find("\r\n", at);
    if (end == std::string::npos) end = sdp.size();
    const std::string_view l(sdp.data() + at, end - at);
    if (!l.starts_with(prefix)) out.append(l).append("\r\n");
    else if (!line.empty()) out.append(line).append("\r\n");
    at = end + 2;
  }
  return out;
}

std::string add_line(std::string sdp, std::string_view line) { return sdp + std::string(line) + "\r\n"; }

std::size_t table_size() {
  return block_on([]() -> Task<std::size_t> { co_return (co_await WEBRTC_SESSIONS().lock())->size(); }());
}

struct Pair {
  WebRtcStream a, b;
};

Task<void> forward_candidates(WebRtcStream from, WebRtcStream to) {
  auto rx = co_await from.local_candidates->lock();
  while (auto text = co_await rx->recv()) (void)co_await webrtc_add_remote_candidate(to, *text);
}

Pair connected_pair() {
  auto a = block_on(connect_webrtc("", 0));
  EXPECT_TRUE(a);
  auto b = block_on(connect_webrtc(*a->local_endpoint, 0));
  EXPECT_TRUE(b);
  EXPECT_TRUE(block_on(webrtc_apply_remote_answer(*a, *b->local_endpoint)));
  spawn_on_runtime(forward_candidates(*a, *b));
  spawn_on_runtime(forward_candidates(*b, *a));
  EXPECT_TRUE(block_on(wait_webrtc_connected(*a)));
  EXPECT_TRUE(block_on(wait_webrtc_connected(*b)));
  return Pair{std::move(*a), std::move(*b)};
}

class HostilePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nobody answers there: no packet leaves the host.
    config::OVERWRITE_SETTINGS().write([](auto& m) { m.insert_or_assign("ice-servers", "stun:127.0.0.1:3478"); });
    clear_table();
  }
  void TearDown() override {
    clear_table();
    config::OVERWRITE_SETTINGS().write([](auto& m) { m.erase("ice-servers"); });
  }
  static void clear_table() {
    block_on([]() -> Task<void> {
      std::map<std::string, WebRtcStream> gone;
      {
        auto table = co_await WEBRTC_SESSIONS().lock();
        for (auto& [k, v] : *table) gone.emplace(k, v);
        table->clear();
      }
    }());
  }
};

// Descriptions with values the stack would assert on, or cannot read: an error of the
// set-up (remote offer) or of applying the answer, and the process lives.
TEST_F(HostilePeer, HostileDescriptionsAreErrors) {
  const struct {
    std::string prefix, line, error;
  } cases[] = {
      {"a=max-message-size:", "a=max-message-size:-1", "invalid remote SDP: a=max-message-size"},
      {"a=max-message-size:", "a=max-message-size:-2147483648", "invalid remote SDP: a=max-message-size"},
      {"a=max-message-size:", "a=max-message-size:2147483648", "invalid remote SDP: a=max-message-size"},
      {"a=max-message-size:", "a=max-message-size:18446744073709551616", "invalid remote SDP: a=max-message-size"},
      {"a=max-message-size:", "a=max-message-size:1e9", "invalid remote SDP: a=max-message-size"},
      {"a=max-message-size:", "a=max-message-size:", "invalid remote SDP: a=max-message-size"},
      {"a=sctp-port:", "a=sctp-port:-1", "invalid remote SDP: a=sctp-port"},
      {"a=sctp-port:", "a=sctp-port:65536", "invalid remote SDP: a=sctp-port"},
      {"a=sctp-port:", "a=sctp-port:4294967296", "invalid remote SDP: a=sctp-port"},
      {"a=setup:", "a=setup:holdconn", "invalid remote SDP: a=setup"},
      {"a=setup:", "a=setup:bogus", "invalid remote SDP: a=setup"},
      {"a=setup:", "a=setup", "invalid remote SDP: a=setup"},
      {"m=application ", "m=application 65536 UDP/DTLS/SCTP webrtc-datachannel", "invalid SDP: The port number is invalid"},
      {"a=ice-ufrag:", "a=ice-ufrag:" + std::string(600, 'u'), "ICE ufrag must be between 4 and 256 characters long"},
      {"a=fingerprint:", "a=fingerprint:sha-256 zz", "invalid SDP: Failed to create fingerprint from the digest."},
      {"a=group:BUNDLE", "a=group:BUNDLE 7", "A BUNDLE group contains a MID='7' matching no m= section"},
  };
  auto offerer = block_on(connect_webrtc("", 1000));
  ASSERT_TRUE(offerer) << offerer.error().message();
  const std::string offer = sdp_of(*offerer->local_endpoint);
  auto answerer = block_on(connect_webrtc(*offerer->local_endpoint, 1000));
  ASSERT_TRUE(answerer) << answerer.error().message();
  const std::string answer = sdp_of(*answerer->local_endpoint);
  // A refused answer may leave the stack's offerer half-changed: a fresh one each.
  const auto apply_answer = [](std::string sdp) {
    auto fresh = block_on(connect_webrtc("", 1000));
    EXPECT_TRUE(fresh);
    return block_on(webrtc_apply_remote_answer(*fresh, raw_endpoint("answer", sdp)));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40));
    auto set_up = block_on(connect_webrtc(raw_endpoint("offer", replace_lines(offer, c.prefix, c.line)), 1000));
    ASSERT_FALSE(set_up);
    EXPECT_NE(set_up.error().message().find(c.error), std::string::npos) << set_up.error().message();
    auto applied = apply_answer(replace_lines(answer, c.prefix, c.line));
    ASSERT_FALSE(applied);
    EXPECT_NE(applied.error().message().find(c.error), std::string::npos) << applied.error().message();
  }
  // An offer's "actpass" is no answer's.
  auto actpass = apply_answer(replace_lines(answer, "a=setup:", "a=setup:actpass"));
  ASSERT_FALSE(actpass);
  EXPECT_EQ(actpass.error().message(), "invalid remote SDP: a=setup");
  // No refused set-up registered an answering peer; the offerer still takes the real
  // answer.
  const std::size_t answering = block_on([]() -> Task<std::size_t> {
    std::size_t n = 0;
    for (const auto& [key, s] : *co_await WEBRTC_SESSIONS().lock()) n += key.starts_with("answer:");
    co_return n;
  }());
  EXPECT_EQ(answering, 1u);
  EXPECT_TRUE(block_on(webrtc_apply_remote_answer(*offerer, *answerer->local_endpoint)));
}

// The extremes that pass, on a connection that comes up: the association starts with
// them and carries a message.
TEST_F(HostilePeer, AcceptedExtremesOnALiveConnection) {
  const struct {
    bool in_offer;
    std::string prefix, line;
  } cases[] = {
      {false, "a=max-message-size:", "a=max-message-size:0"},
      {false, "a=max-message-size:", "a=max-message-size:2147483647"},
      {true, "a=max-message-size:", "a=max-message-size:0"},
      {true, "a=max-message-size:", "a=max-message-size:2147483647"},
      {false, "a=sctp-port:", "a=sctp-port:0"},
      {true, "a=sctp-port:", "a=sctp-port:65535"},
      {true, "a=setup:", "a=setup:active"},
      {true, "a=setup:", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.in_offer ? "offer" : "answer", c.line));
    auto a = block_on(connect_webrtc("", 0));
    ASSERT_TRUE(a);
    std::string offer = *a->local_endpoint;
    if (c.in_offer) offer = raw_endpoint("offer", replace_lines(sdp_of(offer), c.prefix, c.line));
    auto b = block_on(connect_webrtc(offer, 0));
    ASSERT_TRUE(b) << b.error().message();
    std::string answer = *b->local_endpoint;
    if (!c.in_offer) answer = raw_endpoint("answer", replace_lines(sdp_of(answer), c.prefix, c.line));
    ASSERT_TRUE(block_on(webrtc_apply_remote_answer(*a, answer)));
    spawn_on_runtime(forward_candidates(*a, *b));
    spawn_on_runtime(forward_candidates(*b, *a));
    a->send_timeout_ms = 10000;
    auto sent = block_on(webrtc_send(*a, Bytes::copy_from(std::vector<std::uint8_t>(100000, 1))));
    ASSERT_TRUE(sent) << sent.error().message();
    auto got = block_on(webrtc_next(*b));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((**got).size(), 100000u);
  }
}

// Candidates come one by one, never inside a description, and a connection takes a
// bounded number of them.
TEST_F(HostilePeer, CandidatesAreBounded) {
  auto offerer = block_on(connect_webrtc("", 1000));
  ASSERT_TRUE(offerer) << offerer.error().message();
  std::string offer = sdp_of(*offerer->local_endpoint);
  // As many as an endpoint within its size limit can carry.
  for (int i = 0; i < 600; ++i)
    offer = add_line(std::move(offer), fmt::format("a=candidate:{} 1 udp 2122194687 127.0.0.{} {} typ host", i,
                                                   i % 250 + 1, 1024 + i));
  offer = add_line(std::move(offer), "a=end-of-candidates");
  auto answerer = block_on(connect_webrtc(raw_endpoint("offer", offer), 1000));
  ASSERT_TRUE(answerer) << answerer.error().message();
  const auto remote = answerer->peer_connection->remote_description();
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->sdp.find("a=candidate:"), std::string::npos);
  EXPECT_EQ(remote->sdp.find("a=end-of-candidates"), std::string::npos);
  for (std::size_t i = 0; i <= tgowt::kMaxRemoteCandidates; ++i) {
    auto added = block_on(webrtc_add_remote_candidate(
        *answerer, fmt::format(R"({{"candidate":"candidate:{} 1 udp 2122194687 127.0.0.1 {} typ host"}})", i, 2000 + i)));
    if (i < tgowt::kMaxRemoteCandidates) {
      ASSERT_TRUE(added) << i << ": " << added.error().message();
    } else {
      ASSERT_FALSE(added);
      EXPECT_EQ(added.error().message(),
                fmt::format("invalid ICE candidate: over {} remote candidates for one connection", tgowt::kMaxRemoteCandidates));
    }
  }
}

TEST_F(HostilePeer, OversizedEndpointsMakeNothing) {
  auto offerer = block_on(connect_webrtc("", 1000));
  ASSERT_TRUE(offerer) << offerer.error().message();
  const std::string offer = sdp_of(*offerer->local_endpoint);
  const std::size_t tables = table_size();
  // Padded with a valid attribute until the endpoint is one byte over.
  std::string big = raw_endpoint("offer", add_line(offer, "a=x-pad:" + std::string(kMaxRemoteEndpoint, 'p')));
  const std::string over_text = fmt::format("WebRTC endpoint is {} bytes, over the limit of {} bytes", big.size(),
                                            kMaxRemoteEndpoint);
  auto r = block_on(connect_webrtc(big, 1000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), over_text);
  EXPECT_EQ(table_size(), tables);
  auto answer = block_on(webrtc_apply_remote_answer(*offerer, big));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), over_text);
  // At the limit it is read (and fails later, for being no answer).
  std::string at;
  for (std::size_t pad = kMaxRemoteEndpoint * 3 / 4; at.empty() || at.size() > kMaxRemoteEndpoint; pad -= 8)
    at = raw_endpoint("offer", add_line(offer, "a=x-pad:" + std::string(pad, 'p')));
  EXPECT_GT(at.size(), kMaxRemoteEndpoint - 16);
  EXPECT_EQ(block_on(webrtc_apply_remote_answer(*offerer, at)).error().message(),
            "WebRTC remote description is not an answer");
}

// A peer that writes while nobody reads fills a bounded queue, tiny messages counted
// by what they cost; past it the reader gets a read error.
TEST_F(HostilePeer, UnreadMessagesAreBounded) {
  const struct {
    std::size_t size, count;
  } cases[] = {{1, 30000}, {60000, 150}};  // 30000 tiny ones cost over 4 MiB
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Pair p = connected_pair();
    // Whole messages of one fragment each, from several writers at once (one send of
    // the channel at a time is on its way to the stack's thread).
    std::vector<std::uint8_t> fragment(1 + c.size, 0x5a);
    fragment[0] = FRAG_END;
    auto raw = block_on(wait_data_channel(p.a));
    ASSERT_TRUE(raw);
    std::atomic<std::size_t> written{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 6; ++w)
      writers.emplace_back([&] {
        block_on([&]() -> Task<void> {
          while (written.fetch_add(1) < c.count)
            if (!co_await (*raw)->write(fragment)) co_return;
        }());
      });
    for (auto& t : writers) t.join();
    std::this_thread::sleep_for(std::chrono::seconds(3));  // all of it delivered
    std::size_t read = 0;
    Result<std::optional<Bytes>> got = std::optional<Bytes>();
    while (read < c.count && (got = block_on(webrtc_next(p.b))) && *got) ++read;
    ASSERT_LT(read, c.count);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), fmt::format("data channel read error: the peer sent over {} bytes that were not read",
                                                 tgowt::kReceiveQueueBytes));
  }
}

// A message the stack will not take (over the connection's largest message) is not
// lost without a word, though its write returns before the stack has seen it: the
// writes after it fail.
TEST_F(HostilePeer, AMessageTheStackRefusesFailsTheWritesAfterIt) {
  Pair p = connected_pair();
  auto raw = block_on(wait_data_channel(p.a));
  ASSERT_TRUE(raw);
  std::vector<std::uint8_t> too_big(300 * 1024, 0x5a);
  too_big[0] = FRAG_END;
  const std::vector<std::uint8_t> small{FRAG_END, 1};
  Result<void> wrote = block_on((*raw)->write(too_big));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (wrote && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    wrote = block_on((*raw)->write(small));
  }
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().kind(), ErrorKind::BrokenPipe);
}

// Threads of this process by the name the kernel knows them by.
std::size_t threads_named(std::string_view name) {
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

// Live connections at once get network threads of their own (their SCTP and DTLS work
// is all there), up to the bound; more connections share them.
using StackThreadsTest = HostilePeer;
TEST_F(StackThreadsTest, LiveConnectionsSpreadOverBoundedNetworkThreads) {
  Pair first = connected_pair();
  EXPECT_EQ(threads_named(tgowt::kNetworkThreadName), tgowt::kNetworkThreads);
  Pair second = connected_pair();
  EXPECT_EQ(threads_named(tgowt::kNetworkThreadName), tgowt::kNetworkThreads);
  // Both pairs carry messages, whichever threads they landed on.
  const Bytes one = Bytes::copy_from(std::string_view("x"));
  for (Pair* p : {&first, &second}) {
    ASSERT_TRUE(block_on(webrtc_send(p->a, one)));
    auto got = block_on(webrtc_next(p->b));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((**got).size(), 1u);
  }
}

}  // namespace
}  // namespace qmz_common::webrtc
