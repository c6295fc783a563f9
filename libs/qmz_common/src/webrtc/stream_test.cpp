/*
 * Runs the stream functions over pairs of in-memory ends, whose channels record what is written
 * and can be told to fail, stall or reset. Most tests drive one coroutine to its end with run()
 * and then compare results, fragment records and close counts. Closing happens in the background,
 * so tests poll with a limit before they check it. The tests on the gate, on concurrent sends and
 * on pending reads start several coroutines on one executor and wait inside run() until they are
 * done, as those coroutines refer to its locals.
 */
#include "libs/qmz_common/src/webrtc/stream.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <thread>

#include <boost/asio/detached.hpp>

#include "libs/qmz_common/src/helpers/async_test_support.h"
#include "libs/qmz_common/src/log/capture_sink.h"
#include "libs/qmz_common/src/webrtc/memory_stack.h"

namespace qmz_common::webrtc {
namespace {

using memory::MemoryEnd;
using memory::Written;
using namespace std::chrono_literals;

// The bytes repeat every 251 positions, and 60000 is not a multiple of 251 (remainder 11), so lost
// or swapped fragments break the pattern. Seeds 1 and 2 differ at every position.
Bytes pattern(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i + seed) % 251);
  return Bytes::copy_from(v);
}

template <class T>
T run(Task<T> task) {
  return block_on(std::move(task));
}

// Suspends only the calling coroutine, so others on the same executor go on running; a thread
// sleep there would hold them up.
Task<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

// The background close has run (or `limit` passed).
bool closed_within(const MemoryEnd& end, std::chrono::milliseconds limit = 2000ms) {
  return end.peer->wait_closed_for(limit);
}

// The gate has all its permits back (or `limit` passed).
bool gate_free_within(const WebRtcStream& s, std::chrono::milliseconds limit = 2000ms) {
  const auto until = SteadyClock::now() + limit;
  while (s.send_gate->available() != 1 && SteadyClock::now() < until) std::this_thread::sleep_for(2ms);
  // Reads the count once more, so a permit that came back just at the limit still counts.
  return s.send_gate->available() == 1;
}

TEST(WebRtcStream, FragmentsOnTheChannelAndWholeMessagesBack) {
  // Each expected fragment is its header byte and its full size with that byte included: 60001
  // bytes of message give {1, 60001} and then {0, 2}.
  struct Case {
    std::size_t len;
    std::vector<Written> fragments;
  } cases[] = {
      {0, {{0, 1}}},
      {1, {{0, 2}}},
      {60000, {{0, 60001}}},
      {60001, {{1, 60001}, {0, 2}}},
      {120001, {{1, 60001}, {1, 60001}, {0, 2}}},
  };
  for (const auto& c : cases) {
    auto [a, b] = memory::make_stream_pair();
    const Bytes message = pattern(c.len, 7);
    auto sent = run(webrtc_send(a.stream, message));
    ASSERT_TRUE(sent) << c.len << ": " << sent.error().message();
    EXPECT_EQ(a.channel->written(), c.fragments) << c.len;
    auto got = run(webrtc_next(b.stream));
    ASSERT_TRUE(got && *got) << c.len;
    EXPECT_EQ(**got, message) << c.len;
    // bytes_received includes the headers, so the expected value is the sum of the fragment sizes:
    // 60001 + 2 = 60003 for the 60001-byte message.
    std::uint64_t header_bytes = 0;
    for (const auto& f : c.fragments) header_bytes += f.size;
    EXPECT_EQ(b.stream.bytes_received->load(), header_bytes);
    // A normal exchange must leave the connection open.
    EXPECT_EQ(a.peer->close_calls(), 0u);
  }
}

// Each case queues valid fragments and then one event that ends the stream, and checks the error,
// the single close, the byte count and the emptied partial message.
TEST(WebRtcStream, ReadFailuresAndTheEndCloseOnce) {
  struct Case {
    std::vector<std::vector<std::uint8_t>> messages;  // before the failing one
    std::optional<std::vector<std::uint8_t>> bad;     // or a read error / a reset
    const char* read_error;
    ErrorKind kind;
    std::string text;  // empty: the end of the stream
    // Counts whatever was committed, the refused fragment included: {1, 9, 9} and {2, 5} give 5.
    // The 65537-byte message gives 0, as it is refused before counting.
    std::uint64_t bytes;
  } cases[] = {
      {{}, std::vector<std::uint8_t>{1}, nullptr, ErrorKind::InvalidData, "WebRTC FRAG_MORE fragment carries no payload", 1},
      {{{1, 9, 9}}, std::vector<std::uint8_t>{2, 5}, nullptr, ErrorKind::InvalidData,
       "WebRTC fragment header 2 is neither FRAG_END nor FRAG_MORE", 5},
      {{}, std::vector<std::uint8_t>{255}, nullptr, ErrorKind::InvalidData,
       "WebRTC fragment header 255 is neither FRAG_END nor FRAG_MORE", 1},
      {{{1, 9}}, std::nullopt, "stack broke", ErrorKind::Other, "data channel read error: stack broke", 2},
      {{}, std::vector<std::uint8_t>(65537, 0), nullptr, ErrorKind::Other,
       "data channel read error: message of 65537 bytes exceeds the read size 65536", 0},
      {{{1, 9}}, std::vector<std::uint8_t>{}, nullptr, ErrorKind::Other, "", 2},  // empty message
      {{}, std::nullopt, nullptr, ErrorKind::Other, "", 0},                      // reset
  };
  for (const auto& c : cases) {
    log::CaptureLog log("debug");
    auto [a, b] = memory::make_stream_pair();
    for (const auto& m : c.messages) b.channel->push_message(m);
    // With neither a bad message nor a read error, the case ends in a reset.
    if (c.bad) b.channel->push_message(*c.bad);
    else if (c.read_error) b.channel->push_read_error(c.read_error);
    else b.channel->push_reset();
    auto got = run(webrtc_next(b.stream));
    if (c.text.empty()) {
      ASSERT_TRUE(got && !*got) << "the end";
      EXPECT_EQ(log.sink->matching("WebRTC data channel ended (reset or empty message)").size(), 1u);
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.text);
      EXPECT_EQ(got.error().kind(), c.kind) << c.text;
    }
    // Waits for the background close first; otherwise the count below could be read before the
    // close has run.
    EXPECT_TRUE(closed_within(b)) << c.text;
    EXPECT_EQ(b.peer->close_calls(), 1u) << c.text;
    EXPECT_EQ(b.stream.bytes_received->load(), c.bytes) << c.text;
    // The lambda captures nothing and takes the handle as a parameter, so the coroutine does not
    // depend on the closure object, which is gone by the end of this statement.
    auto partial = run([](WebRtcStream s) -> Task<std::size_t> {
      co_return (co_await s.read_state->lock())->partial.size();
    }(b.stream));
    EXPECT_EQ(partial, 0u) << c.text;
  }
}

// The limit is on joined payload without headers: 60 + 40 = 100 passes and 60 + 41 = 101 fails.
TEST(WebRtcStream, MaximumFrameSizeIsInclusive) {
  auto frag = [](std::uint8_t h, std::size_t n) {
    std::vector<std::uint8_t> m(1 + n, 0x55);
    m[0] = h;
    return m;
  };
  struct Case {
    std::vector<std::vector<std::uint8_t>> messages;
    bool ok;
  } cases[] = {
      {{frag(0, 100)}, true},
      {{frag(1, 60), frag(0, 40)}, true},
      {{frag(0, 101)}, false},
      {{frag(1, 60), frag(0, 41)}, false},
      {{frag(1, 101)}, false},
  };
  for (const auto& c : cases) {
    auto [a, b] = memory::make_stream_pair();
    b.stream.max_frame_size->store(100);
    for (const auto& m : c.messages) b.channel->push_message(m);
    auto got = run(webrtc_next(b.stream));
    if (c.ok) {
      ASSERT_TRUE(got && *got);
      EXPECT_EQ((*got)->size(), 100u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "WebRTC reassembled message exceeded maximum frame size");
      EXPECT_EQ(got.error().kind(), ErrorKind::InvalidData);
    }
  }
}

TEST(WebRtcStream, ConnectTimeoutAndClosedConnection) {
  // A pair with a 5000 ms send time-out that has not connected yet.
  auto [a, b] = memory::make_stream_pair(5000, false);
  const auto start = SteadyClock::now();
  auto sent = run(webrtc_send(a.stream, pattern(10, 0)));
  const auto took = SteadyClock::now() - start;
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "WebRTC connect timeout");
  EXPECT_EQ(sent.error().kind(), ErrorKind::TimedOut);
  EXPECT_GE(took, 5000ms);
  // The upper bound leaves two seconds for a slow machine.
  EXPECT_LT(took, 7000ms);
  EXPECT_TRUE(a.channel->written().empty());
  // Running out of time before connecting writes nothing, so the connection is left alone.
  EXPECT_EQ(a.peer->close_calls(), 0u);
  // Without a time-out the send waits until the connection is closed.
  auto untimed = a.stream;
  untimed.send_timeout_ms = 0;
  // The state has to be reported from another thread, because run() blocks this one until the send
  // returns. The reason in the expected text is the name of the reported state.
  std::thread fail_later([&] {
    std::this_thread::sleep_for(100ms);
    a.peer->report_state(PeerState::Failed).wait();
  });
  sent = run(webrtc_send(untimed, pattern(10, 0)));
  fail_later.join();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "WebRTC connection closed: failed");
  // A read fails the same way and closes in the background.
  auto read = run(webrtc_next(a.stream));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "WebRTC connection closed: failed");
  EXPECT_EQ(read.error().kind(), ErrorKind::Other);
  EXPECT_TRUE(closed_within(a));
}

// The first send stalls after one fragment and times out at about 200 ms; the close then takes 300
// ms and fails. The second send, waiting at the gate, must not get through before both are over,
// hence the 500 ms bound.
TEST(WebRtcStream, TimedOutSendHoldsTheGateUntilTheFailingCloseEnds) {
  log::CaptureLog log("debug");
  auto [a, b] = memory::make_stream_pair(200);
  a.channel->stall_writes_after(1);
  a.peer->set_close_script({300ms, "close refused", true});
  // The copy shares the gate but has its own time-out; with 0 it waits as long as the gate is
  // held.
  auto queued_stream = a.stream;
  queued_stream.send_timeout_ms = 0;
  std::optional<Result<void>> first, second;
  SteadyClock::duration second_took{};
  run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto start = SteadyClock::now();
    asio::co_spawn(ex, [&]() -> Task<void> { first = co_await webrtc_send(a.stream, pattern(120001, 1)); },
                   asio::detached);
    // Gives the first send time to take the gate, so that the order of the two is fixed.
    co_await sleep_ms(20);
    asio::co_spawn(ex, [&]() -> Task<void> {
      second = co_await webrtc_send(queued_stream, pattern(5, 2));
      second_took = SteadyClock::now() - start;
    }, asio::detached);
    while (!second) co_await sleep_ms(10);
  }());
  ASSERT_TRUE(first && !*first);
  EXPECT_EQ(first->error().message(), "WebRTC send timeout");
  EXPECT_EQ(first->error().kind(), ErrorKind::TimedOut);
  ASSERT_FALSE(*second);  // it ran on the closed connection
  EXPECT_GE(second_took, 500ms);
  // Only the first fragment of the first message was written; the queued message added nothing.
  EXPECT_EQ(a.channel->written(), (std::vector<Written>{{1, 60001}}));
  EXPECT_EQ(a.peer->close_calls(), 1u);
  EXPECT_EQ(log.sink->matching("WebRTC close failed: close refused").size(), 1u);
  // A close that fails must still give the permit back.
  EXPECT_TRUE(gate_free_within(a.stream));
}

// The message has three fragments, and the number is how many go out before the error. With 0 the
// receiver has seen nothing and the connection stays; with 1 or 2 it holds half a message and the
// connection must close.
TEST(WebRtcStream, WriteErrors) {
  struct Case {
    std::size_t fail_after;
    bool closes;
  } cases[] = {{0, false}, {1, true}, {2, true}};
  for (const auto& c : cases) {
    auto [a, b] = memory::make_stream_pair();
    a.channel->fail_writes_after(c.fail_after, "write broke");
    auto sent = run(webrtc_send(a.stream, pattern(120001, 3)));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), "write broke");
    // There is no event to wait for when no close is expected, so the pause gives an unwanted one
    // time to show up.
    if (c.closes) EXPECT_TRUE(closed_within(a));
    else std::this_thread::sleep_for(50ms);
    EXPECT_EQ(a.peer->close_calls(), c.closes ? 1u : 0u) << c.fail_after;
    EXPECT_TRUE(gate_free_within(a.stream));
  }
}

TEST(WebRtcStream, OverflowSendsNothing) {
  auto [a, b] = memory::make_stream_pair();
  // Untouched pages of a reservation cost nothing: the length check comes first.
  const std::size_t len = MAX_MESSAGE_LEN + 1;
  // Calling send_fragments with a bare span avoids building a message object of 1073741824 bytes,
  // one more than the maximum.
  void* p = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  bool partial = false;
  auto sent = run([&]() -> Task<Result<void>> {
    co_return co_await send_fragments(a.stream, std::span(static_cast<const std::uint8_t*>(p), len), partial);
  }());
  ::munmap(p, len);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "Overflow");
  EXPECT_EQ(sent.error().kind(), ErrorKind::InvalidInput);
  EXPECT_FALSE(partial);
  EXPECT_TRUE(a.channel->written().empty());
}

// 150000 bytes make fragments of 60000, 60000 and 30000 payload bytes, so each message has headers
// 1, 1, 0. Mixed sends would break that sequence.
TEST(WebRtcStream, ConcurrentSendsArriveWhole) {
  auto [a, b] = memory::make_stream_pair();
  const Bytes one = pattern(150000, 1), two = pattern(150000, 2);
  run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    int done = 0;
    for (const Bytes* m : {&one, &two})
      asio::co_spawn(ex, [&, m]() -> Task<void> {
        auto r = co_await webrtc_send(a.stream, *m);
        EXPECT_TRUE(r);
        ++done;
      }, asio::detached);
    while (done < 2) co_await sleep_ms(5);
  }());
  std::vector<std::uint8_t> headers;
  for (const auto& w : a.channel->written()) headers.push_back(w.first);
  EXPECT_EQ(headers, (std::vector<std::uint8_t>{1, 1, 0, 1, 1, 0}));
  auto first = run(webrtc_next(b.stream));
  auto second = run(webrtc_next(b.stream));
  ASSERT_TRUE(first && *first && second && *second);
  // Which send gets the gate first is left open, so both orders are accepted.
  EXPECT_TRUE((**first == one && **second == two) || (**first == two && **second == one));
}

TEST(WebRtcStream, PendingReadCanBeAwaitedLater) {
  auto [a, b] = memory::make_stream_pair();
  run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // A read left pending (after a time-out around it) is picked up later.
    std::optional<Result<std::optional<Bytes>>> got;
    // The completion handler stores the result, so the read runs on by itself while this coroutine
    // goes on to send.
    asio::co_spawn(ex, webrtc_next(b.stream),
                   [&](std::exception_ptr, Result<std::optional<Bytes>> r) { got = std::move(r); });
    co_await sleep_ms(20);
    // Nothing has been sent yet, so the read must still be waiting.
    EXPECT_FALSE(got);
    // 70000 bytes need two fragments, so the pending read also has to join them.
    auto sent = co_await webrtc_send(a.stream, pattern(70000, 4));
    // The plain ASSERT macros use `return`, which a coroutine does not allow.
    CO_ASSERT_TRUE(sent);
    while (!got) co_await sleep_ms(5);
    CO_ASSERT_TRUE(*got && **got);
    EXPECT_EQ(***got, pattern(70000, 4));
  }());
}

TEST(WebRtcStream, ClonesShareAllButKeyTimeoutAndRelayFlag) {
  auto end = memory::make_stream_end(100);
  WebRtcStream clone = end.stream;
  clone.session_key = "other";
  clone.send_timeout_ms = 0;
  clone.relay_only = true;
  // These compare pointers, not contents: both handles must refer to the very same objects.
  EXPECT_EQ(clone.peer_connection, end.stream.peer_connection);
  EXPECT_EQ(clone.send_gate, end.stream.send_gate);
  EXPECT_EQ(clone.read_state, end.stream.read_state);
  EXPECT_EQ(clone.use_record, end.stream.use_record);
  EXPECT_EQ(clone.secured, end.stream.secured);
  EXPECT_NE(end.stream.session_key, "other");
  EXPECT_EQ(end.stream.send_timeout_ms, 100u);
  EXPECT_FALSE(end.stream.relay_only);
  EXPECT_FALSE(clone.claim.held());
  // A store through one handle must be visible through the other.
  end.stream.secured->store(true, std::memory_order_release);
  EXPECT_TRUE(clone.secured->load(std::memory_order_acquire));
}

}  // namespace
}  // namespace qmz_common::webrtc
