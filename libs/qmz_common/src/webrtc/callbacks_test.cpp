/*
 * Drives the WebRTC callbacks through in-memory peers and channels and checks what they leave
 * behind: the session table, the watched connection state, the slot's data channel, close counts
 * and log lines. The tests that use a peer report an event, wait on the handle it returns and only
 * then look at the results. Reads that need a coroutine go through a blocking helper, so the
 * assertions stay in plain test code. The session table and the channel warning throttles outlive
 * a single test, so expected keys and warnings depend on what they hold at the start.
 */
#include "libs/qmz_common/src/webrtc/callbacks.h"

#include <gtest/gtest.h>

#include <thread>

#include "libs/qmz_common/src/log/capture_sink.h"
#include "libs/qmz_common/src/webrtc/memory_stack.h"
#include "libs/qmz_common/src/webrtc/runtime.h"
#include "libs/qmz_common/src/webrtc/sessions.h"

namespace qmz_common::webrtc {
namespace {

using namespace std::chrono_literals;
using memory::ChannelOptions;
using memory::MemoryCandidate;

template <class T>
T run(Task<T> task) {
  return block_on(std::move(task));
}

// Cuts the first two words, level and target, from the DEBUG and WARN lines: "WARN
// qmz_common::webrtc failed to convert" becomes "failed to convert". A line with fewer than two
// spaces comes back whole, because npos + 1 wraps to 0.
std::vector<std::string> debug_lines(const log::CaptureLog& log) {
  std::vector<std::string> out;
  for (const auto& l : log.sink->lines())
    if (l.starts_with("DEBUG") || l.starts_with("WARN")) out.push_back(l.substr(l.find(' ', l.find(' ') + 1) + 1));
  return out;
}

TEST(WebRtcCallbacks, FailedStateLogsInOrderAndCleansOnlyThisConnection) {
  auto end = memory::make_stream_end();
  auto other = memory::make_stream_end();
  const std::string fp = end.stream.session_key;
  // The closure is a temporary that holds the captures. They stay valid because run blocks until
  // the coroutine has ended, within the same full expression.
  run([&]() -> Task<void> {
    auto table = co_await WEBRTC_SESSIONS().lock();
    (*table)["offer:" + fp] = end.stream;
    (*table)["answer:x"] = end.stream;
    (*table)["answer:" + fp] = other.stream;  // the same fingerprint, another connection
  }());
  end.peer->report_candidate(std::make_shared<MemoryCandidate>(std::string("candidate:1 1 udp 1 127.0.0.1 5000 typ host"))).wait();
  // The last check expects this candidate's text in the channel, so it gets time to arrive before
  // the Failed state ends the channel.
  std::this_thread::sleep_for(50ms);
  // Capture starts after the set-up, so the exact comparison below sees only the lines of the
  // state change.
  log::CaptureLog log("debug");
  end.peer->report_state(PeerState::Failed).wait();
  // Removals are expected in key order, not in the order of insertion: "offer:" went into the
  // table first, yet "answer:x" is listed first.
  EXPECT_EQ(debug_lines(log), (std::vector<std::string>{
                                  "WebRTC session peer connection state: failed",
                                  "WebRTC session closing due to failed",
                                  "WebRTC session stream closed",
                                  "WebRTC session removed key: answer:x",
                                  "WebRTC session removed key: offer:" + fp,
                              }));
  auto keys = run([]() -> Task<std::vector<std::string>> {
    std::vector<std::string> k;
    for (const auto& [key, s] : *co_await WEBRTC_SESSIONS().lock()) k.push_back(key);
    co_return k;
  }());
  // The entry of the other connection stays although its key has the same fingerprint, so entries
  // are matched by connection and not by key. The exact list also needs a table without leftovers
  // from earlier tests.
  EXPECT_EQ(keys, std::vector<std::string>{"answer:" + fp});
  EXPECT_EQ(end.channel->close_calls(), 1u);
  EXPECT_EQ(end.peer->close_calls(), 0u);  // the connection itself is not closed here
  // Waiting streams learn the reason; the candidate channel has ended after its text.
  auto waited = run([](WebRtcStream s) -> Task<Result<void>> { co_return co_await wait_webrtc_connected(s); }(end.stream));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "WebRTC connection closed: failed");
  // The stream is passed as a parameter, so the coroutine frame has its own copy. The loop ends
  // only because the channel has ended; on an open channel recv would keep this test waiting.
  auto texts = run([](WebRtcStream s) -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto rx = co_await s.local_candidates->lock();
    while (auto t = co_await rx->recv()) out.push_back(*t);
    co_return out;
  }(end.stream));
  EXPECT_EQ(texts, std::vector<std::string>{
                       R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host","sdpMid":"","sdpMLineIndex":0,"usernameFragment":null})"});
  // Candidates after that are ignored.
  end.peer->report_candidate(std::make_shared<MemoryCandidate>(std::string("candidate:2"))).wait();
}

// Disconnected is kept as a flag beside the connection state: one report sets it, Connected clears
// it, and the watched state keeps its initial value throughout. A connected peer is thus not yet a
// connected stream; in RemoteChannels the state changes when the data channel opens.
TEST(WebRtcCallbacks, DisconnectedThenConnectedLeavesTheStateAlone) {
  auto end = memory::make_stream_end();
  end.peer->report_state(PeerState::Disconnected).wait();
  EXPECT_TRUE(end.stream.disconnected->load());
  end.peer->report_state(PeerState::Connected).wait();
  EXPECT_FALSE(end.stream.disconnected->load());
  end.peer->report_state(PeerState::Connecting).wait();
  EXPECT_EQ(end.stream.state.borrow(), ConnState{});
}

TEST(WebRtcCallbacks, LocalCandidates) {
  log::CaptureLog log("warn");
  auto peer = memory::MemoryPeer::create();
  auto [tx, rx] = make_text_channel(WEBRTC_IO_RUNTIME()->get_executor());
  peer->on_ice_candidate(on_local_ice_candidate(std::move(tx)));
  peer->report_candidate(std::make_shared<MemoryCandidate>(std::string("candidate:a"))).wait();
  // A candidate whose conversion fails costs one warning and puts nothing into the channel.
  peer->report_candidate(std::make_shared<MemoryCandidate>(fail("no JSON form"))).wait();
  std::this_thread::sleep_for(50ms);
  peer->report_candidate(nullptr).wait();  // gathering finished: the channel ends
  peer->report_candidate(std::make_shared<MemoryCandidate>(std::string("candidate:late"))).wait();
  std::vector<std::string> texts;
  run([&]() -> Task<void> {
    while (auto t = co_await rx.recv()) texts.push_back(*t);
  }());
  EXPECT_EQ(texts, std::vector<std::string>{local_candidate_text("candidate:a")});
  // The whole list is compared, so this also shows that the late candidate is dropped without a
  // warning.
  EXPECT_EQ(log.sink->lines(),
            std::vector<std::string>{"WARN qmz_common::webrtc failed to convert local ICE candidate to JSON: no JSON form"});
}

TEST(WebRtcCallbacks, RemoteChannels) {
  log::CaptureLog log("debug");
  reset_channel_warning_throttles();
  auto peer = memory::MemoryPeer::create();
  auto placeholder = peer->make_channel({"", true, std::nullopt, std::nullopt, true});
  // The slot starts with a channel whose label is empty, so an empty slot_label() below means that
  // no remote channel has taken its place.
  auto slot = std::make_shared<DataChannelSlot>(std::shared_ptr<DataChannel>(placeholder));
  auto [tx, rx] = make_watch(ConnState{});
  peer->on_data_channel(on_remote_data_channel(tx, slot, std::make_shared<std::atomic<bool>>(false)));
  auto slot_label = [&] {
    return run([](std::shared_ptr<DataChannelSlot> s) -> Task<std::string> { co_return (*co_await s->lock())->label(); }(slot));
  };
  // Each of these breaks one condition: the first is not ordered, the second limits retransmits to
  // 3, the third sets a lifetime of 500.
  auto unordered = std::make_shared<memory::MemoryDataChannel>(ChannelOptions{"u", false, {}, {}, true}, peer);
  auto retransmits = std::make_shared<memory::MemoryDataChannel>(ChannelOptions{"r", true, 3, {}, true}, peer);
  auto lifetime = std::make_shared<memory::MemoryDataChannel>(ChannelOptions{"l", true, {}, 500, true}, peer);
  for (const auto& c : {unordered, retransmits, lifetime}) {
    reset_channel_warning_throttles();  // each refusal has its line
    peer->announce_channel(c).wait();
    c->open().wait();
    EXPECT_EQ(c->close_calls(), 1u) << c->label();
  }
  // Neither the refusals nor the later opening of those channels touched the state or the slot, so
  // an acceptable channel can still take it.
  EXPECT_EQ(rx.borrow(), ConnState{});
  EXPECT_EQ(slot_label(), "");
  auto good = std::make_shared<memory::MemoryDataChannel>(ChannelOptions{"good", true, {}, {}, true}, peer);
  auto extra = std::make_shared<memory::MemoryDataChannel>(ChannelOptions{"extra", true, {}, {}, true}, peer);
  peer->announce_channel(good).wait();
  peer->announce_channel(extra).wait();
  // The slot goes to the first acceptable channel when it is announced, before it opens; the
  // second one does not replace it.
  EXPECT_EQ(slot_label(), "good");
  extra->open().wait();
  EXPECT_EQ(extra->close_calls(), 1u);
  // Opening the extra channel must not count as a connection. Only the opening of the channel in
  // the slot moves the state to connected.
  EXPECT_EQ(rx.borrow(), ConnState{});
  good->open().wait();
  EXPECT_EQ(rx.borrow(), ConnState::connected());
  EXPECT_EQ(good->close_calls(), 0u);
  EXPECT_EQ(debug_lines(log), (std::vector<std::string>{
                                  "Rejecting WebRTC data channel u: not ordered and fully reliable",
                                  "Rejecting WebRTC data channel r: not ordered and fully reliable",
                                  "Rejecting WebRTC data channel l: not ordered and fully reliable",
                                  "Remote data channel good ready",
                                  "Ignoring extra WebRTC data channel extra",
                              }));
}

// A peer opening channel after channel with long labels: one bounded line of each
// warning per interval, every channel still refused.
TEST(WebRtcCallbacks, RefusedChannelFloodLogsLittle) {
  log::CaptureLog log("debug");
  reset_channel_warning_throttles();
  auto peer = memory::MemoryPeer::create();
  auto slot = std::make_shared<DataChannelSlot>(placeholder_data_channel());
  auto [tx, rx] = make_watch(ConnState{});
  // With the flag already true, an ordered and reliable channel is refused as an extra one. In
  // RemoteChannels it starts false and the first such channel is accepted.
  peer->on_data_channel(on_remote_data_channel(tx, slot, std::make_shared<std::atomic<bool>>(true)));
  const std::string label(60000, 'L');
  std::vector<std::shared_ptr<memory::MemoryDataChannel>> channels;
  for (int i = 0; i < 50; ++i) {
    // The two kinds alternate, so each round sets off both warnings: the unordered channel is
    // refused for its options, the ordered one as extra.
    channels.push_back(std::make_shared<memory::MemoryDataChannel>(ChannelOptions{label, false, {}, {}, true}, peer));
    channels.push_back(std::make_shared<memory::MemoryDataChannel>(ChannelOptions{label, true, {}, {}, true}, peer));
  }
  for (const auto& c : channels) {
    peer->announce_channel(c).wait();
    c->open().wait();
    EXPECT_EQ(c->close_calls(), 1u);
  }
  const std::string cut = std::string(kLoggedLabelBytes, 'L') + "...";
  // A hundred refusals leave two lines, one of each kind, so the two warnings are throttled apart
  // from each other. This holds only while the loop finishes within one throttle interval.
  EXPECT_EQ(debug_lines(log), (std::vector<std::string>{
                                  "Rejecting WebRTC data channel " + cut + ": not ordered and fully reliable",
                                  "Ignoring extra WebRTC data channel " + cut,
                              }));
  // Cut at a character, not inside one; short labels stay whole.
  EXPECT_EQ(label_for_log(std::string(kLoggedLabelBytes - 1, 'a') + "\xc3\xa9z"), std::string(kLoggedLabelBytes - 1, 'a') + "...");
  // In the check above, the two-byte character would start on the last allowed byte, so it is left
  // out whole. Here the newline is escaped, which keeps a label from splitting its log line.
  EXPECT_EQ(label_for_log("bootstrap\n"), "bootstrap\\u{a}");
}

TEST(WebRtcCallbacks, CandidateAddressFilter) {
  // The addresses sit on the edges of the IPv6 link-local range fe80::/10: fe80 and febf are its
  // first and last leading groups and are refused, fec0 is just past it and accepted. The IPv4
  // link-local address is accepted too.
  struct Case {
    const char* address;
    bool accepted;
  } cases[] = {{"127.0.0.1", true}, {"fe80::1", false}, {"febf::1", false}, {"fec0::1", true}, {"2001:db8::1", true},
               {"169.254.1.1", true}};
  for (const auto& c : cases)
    EXPECT_EQ(accept_candidate_ip(boost::asio::ip::make_address(c.address)), c.accepted) << c.address;
}

}  // namespace
}  // namespace qmz_common::webrtc
