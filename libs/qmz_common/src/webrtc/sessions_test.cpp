/*
 * Exercises the counting of peer handles and the closes that follow from it, on in-memory peers
 * whose close can be scripted to take time or fail. A helper does what the set-up does under the
 * table lock: it stores a handle and hands one out, and the tests then claim, copy or drop it and
 * count the peer's close calls. Closes run as tasks elsewhere, so a test waits for an expected
 * close and sleeps a while to show that no further one comes. The last tests cover connecting
 * without a runtime and the transport's send and read calls.
 */
#include "libs/qmz_common/src/webrtc/sessions.h"

#include <gtest/gtest.h>

#include <thread>

#include "libs/qmz_common/src/log/capture_sink.h"
#include "libs/qmz_common/src/webrtc/webrtc.h"
#include "libs/qmz_common/src/webrtc/memory_stack.h"
#include "libs/qmz_common/src/webrtc/runtime.h"
#include "libs/qmz_common/src/webrtc/runtime_seams.h"

namespace qmz_common::webrtc {
namespace {

using namespace std::chrono_literals;

template <class T>
T run(Task<T> task) {
  return block_on(std::move(task));
}

// The set-up's registration: the handle under `key`, and a hand-off of it.
WebRtcHandoff register_and_hand_out(const std::string& key, const WebRtcStream& stream) {
  // Key and stream go in as parameters, so the coroutine frame owns its copies. Storing and
  // handing out share one lock hold, which keeps an abandoned-peer check from running between
  // them.
  return run([](std::string key, WebRtcStream stream) -> Task<WebRtcHandoff> {
    auto table = co_await WEBRTC_SESSIONS().lock();
    (*table)[key] = stream;
    co_return hand_out(stream);
  }(key, stream));
}

TEST(WebRtcSessions, DroppingAClaimedStreamClosesOnceWithoutWaiting) {
  auto end = memory::make_stream_end();
  // The scripted 300 ms are well over the 50 ms allowed below, so a drop that waited for the close
  // would fail the test.
  end.peer->set_close_script({300ms, std::nullopt, true});
  auto handoff = register_and_hand_out("offer:" + end.stream.session_key, end.stream);
  auto claimed = claim_handoff(handoff);
  ASSERT_TRUE(claimed);
  // Claiming turns the pending hand-off into a claim: `users` falls back to 0 and `claimed` is set
  // on the record that the stream's copies share.
  EXPECT_EQ(end.stream.use_record->users.load(), 0u);
  EXPECT_TRUE(end.stream.use_record->claimed.load());
  EXPECT_FALSE(handoff.stream);
  {
    auto stream = std::move(*claimed);
    const auto start = SteadyClock::now();
    stream = WebRtcStream();  // the drop
    EXPECT_LT(SteadyClock::now() - start, 50ms);
  }
  EXPECT_TRUE(end.peer->wait_closed_for(2s));
  // A second close would need time to show up, so the count is read only after a pause.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(end.peer->close_calls(), 1u);
  // The "closed" report cleaned the table.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(run([](std::string key) -> Task<std::size_t> { co_return (co_await WEBRTC_SESSIONS().lock())->count(key); }(
                "offer:" + end.stream.session_key)),
            0u);
}

TEST(WebRtcSessions, OnlyTheLastClaimedStreamClosesACachedPeer) {
  auto end = memory::make_stream_end();
  auto first_handoff = register_and_hand_out("answer:" + end.stream.session_key, end.stream);
  auto first = claim_handoff(first_handoff);
  // A second caller reuses the cached peer.
  auto second_handoff = register_and_hand_out("answer:" + end.stream.session_key, end.stream);
  auto second = claim_handoff(second_handoff);
  ASSERT_TRUE(first && second);
  // Both hand-offs come from copies of one stream and share one use record, hence two claims on
  // one peer.
  EXPECT_EQ(end.stream.use_record->claims.load(), 2u);
  *first = WebRtcStream();
  // A close that must not happen cannot be waited for; the pause gives a wrong one time to appear.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(end.peer->close_calls(), 0u);
  auto copy = *second;  // a copy holds no claim
  copy = WebRtcStream();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(end.peer->close_calls(), 0u);
  *second = WebRtcStream();
  EXPECT_TRUE(end.peer->wait_closed_for(2s));
  EXPECT_EQ(end.peer->close_calls(), 1u);
}

TEST(WebRtcSessions, AbandonedHandOffClosesThePeer) {
  log::CaptureLog log("debug");
  auto end = memory::make_stream_end();
  end.peer->set_close_script({0ms, "refused", true});
  { auto handoff = register_and_hand_out("offer:" + end.stream.session_key, end.stream); }
  EXPECT_TRUE(end.peer->wait_closed_for(2s));
  // The mark is set under the table lock before the close, so a set-up that finds the entry
  // afterwards refuses to reuse it.
  EXPECT_TRUE(end.stream.use_record->abandoned.load());
  EXPECT_EQ(end.peer->close_calls(), 1u);
  // The failure can be logged only after the close has returned its error, which may be later than
  // the moment the wait above ends.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log.sink->matching("WebRTC close of an abandoned peer failed: refused").size(), 1u);
  // An empty hand-off does nothing; claiming it fails.
  WebRtcHandoff empty;
  auto claimed = claim_handoff(empty);
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().message(), "WebRTC setup handoff was empty");
}

TEST(WebRtcSessions, AbandonedCloseRacingAClaim) {
  auto end = memory::make_stream_end();
  const std::string key = "answer:" + end.stream.session_key;
  auto first = register_and_hand_out(key, end.stream);
  // A second set-up reuses the cached peer under the table lock while the first
  // caller gives up: the abandoned-peer check waits for the lock and then sees it.
  std::optional<WebRtcHandoff> second;
  // This thread sleeps while holding the table lock; the close task runs on the WebRTC I/O
  // runtime, so it can still start and queue for the lock.
  run([&]() -> Task<void> {
    auto table = co_await WEBRTC_SESSIONS().lock();
    { auto gone = std::move(first); }
    std::this_thread::sleep_for(50ms);  // the close task is now waiting for the lock
    // The new hand-off is counted before the lock is released, so the waiting close task finds a
    // pending user and gives up.
    second.emplace(hand_out(table->at(key)));
  }());
  auto claimed = claim_handoff(*second);
  ASSERT_TRUE(claimed);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(end.peer->close_calls(), 0u);
  EXPECT_FALSE(end.stream.use_record->abandoned.load());
}

TEST(WebRtcSessions, RefusedChannelsCloseWhenTheyOpen) {
  auto peer = memory::MemoryPeer::create();
  auto channel = peer->make_channel({"late", true, std::nullopt, std::nullopt, true});
  channel->on_open(reject_data_channel(channel));
  EXPECT_EQ(channel->close_calls(), 0u);
  channel->open().wait();
  EXPECT_EQ(channel->close_calls(), 1u);
  // Already open when refused: closed at once.
  auto open = peer->make_channel({"open", true, std::nullopt, std::nullopt, true});
  open->open().wait();
  open->on_open(reject_data_channel(open));
  // Nothing here signals the end of the handler's task, so the loop polls for up to 100 times 5
  // ms, half a second.
  for (int i = 0; i < 100 && open->close_calls() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(open->close_calls(), 1u);
  EXPECT_EQ(peer->close_calls(), 0u);
}

TEST(WebRtcConnect, AnswersThatTheRuntimeIsUnavailable) {
  detail::RuntimeOnce failing([](asio::io_context&) -> Result<PeerFactory*> { return fail("no threads"); });
  ScopedRuntime absent(failing);
  // An empty target, a bare prefix and one with a payload give the same message: the missing
  // runtime is reported whatever the target carries.
  for (const char* target : {"", "webrtc://", "webrtc://e30="}) {
    auto r = run(connect_webrtc(std::string_view(target), 1000));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "WebRTC I/O runtime unavailable");
  }
}

// What the transport stream does with a handle it holds: a default one included.
TEST(WebRtcConnect, TransportStreamUse) {
  qmz_common::WebRtcStream s;
  auto secured = s.secured;
  // The flag is shared with `s`, so both calls below see a secured stream and still fail for want
  // of a peer connection.
  secured->store(true, std::memory_order_release);
  auto sent = run(qmz_common::webrtc_send(s, Bytes::copy_from(std::string_view("x"))));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "WebRTC stream has no peer connection");
  auto read = run(qmz_common::webrtc_next(s));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "WebRTC stream has no peer connection");
  auto pair = memory::make_stream_pair();
  auto& a = pair.first;
  ASSERT_TRUE(run(qmz_common::webrtc_send(a.stream, Bytes::copy_from(std::string_view("frame")))));
  auto got = run(timeout_after_ms(qmz_common::webrtc_next(pair.second.stream), 1000));
  // The outer test is for an error or time-out, the inner one for a message being present.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->view(), "frame");
  // A read cut off by a time-out loses nothing: the next one continues the message.
  pair.second.channel->push_message({1, 'a', 'b'});
  // A leading 1 announces a further piece and a leading 0 ends the message, so this read has only
  // "ab" and runs into its 50 ms limit.
  auto cut = run(timeout_after_ms(qmz_common::webrtc_next(pair.second.stream), 50));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), deadline_elapsed());
  pair.second.channel->push_message({0, 'c'});
  got = run(timeout_after_ms(qmz_common::webrtc_next(pair.second.stream), 1000));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->view(), "abc");
}

}  // namespace
}  // namespace qmz_common::webrtc
