/*
 * Checks the parts of the NAT test that need no rendezvous server: the retry waits, the duration
 * text, the reply reader and the early ends of the thread. The reader gets hand-built envelopes
 * through a loopback pair, and its result is reduced to a member index. The thread body is called
 * directly or started by the restart, with settings that make connections proxied. These tests
 * share the process-wide running flag and the configuration store, so the flag must be clear again
 * at the end of each.
 */
#include "src/common/nat_probe.h"

#include <gtest/gtest.h>

#include <thread>

#include "libs/qmz_common/src/config/config_test_support.h"
#include "libs/qmz_common/src/tcp/tcp_test_support.h"
#include "src/common/ipv6_probe.h"

namespace libvantorel::common {
namespace {

namespace rz = qmz_common::rendezvous;
using Blob = std::vector<std::uint8_t>;
using qmz_common::config::OVERWRITE_SETTINGS;
using qmz_common::config::testing::ConfigStoreTest;

// Each result is fed back in: 2 * 0 + 1 = 1, 2 * 1 + 1 = 3 and so on up to 255. The next would be
// 511 and is held at 300, as is the 601 that would follow.
TEST(NatTest, WaitsDoubleAndStopAtFiveMinutes) {
  std::vector<long> waits;
  std::chrono::seconds wait{0};
  for (int i = 0; i < 11; ++i) waits.push_back((wait = next_nat_test_wait(wait)).count());
  EXPECT_EQ(waits, (std::vector<long>{1, 3, 7, 15, 31, 63, 127, 255, 300, 300, 300}));
}

TEST(NatTest, DurationInMillisecondsWithThreeDecimals) {
  // 1234567 ns is 1.234567 ms, so the third decimal is rounded up, not cut off.
  EXPECT_EQ(format_millis(std::chrono::nanoseconds(1234567)), "1.235ms");
  EXPECT_EQ(format_millis(std::chrono::nanoseconds(0)), "0.000ms");
  EXPECT_EQ(format_millis(std::chrono::seconds(2)), "2000.000ms");
}

Blob envelope_bytes(const rz::RendezvousEnvelope& e) { return *rz::serialize_rendezvous_message(e); }

Blob key_exchange() {
  rz::RendezvousEnvelope e;
  // 64 bytes of ones are no real signature; the reader is given no key to verify them with.
  e.member.emplace<rz::RendezvousEnvelope::kKeyExchangeMessage>().keys = {Blob(64, 1)};
  return envelope_bytes(e);
}

Blob nat_response(std::int32_t port) {
  rz::RendezvousEnvelope e;
  e.member.emplace<rz::RendezvousEnvelope::kNatProbeResponse>().port = port;
  return envelope_bytes(e);
}

Blob text_message() {
  rz::RendezvousEnvelope e;
  e.member.emplace<rz::RendezvousEnvelope::kTextMessage26>().text_1 = "hi";
  return envelope_bytes(e);
}

// The member index the reader gives for frames sent in order (the peer then closes,
// unless `keep_open`); -1 for nothing.
int reply_member(const std::vector<Blob>& frames, bool keep_open = false) {
  qmz_common::testing::LoopbackPair loop;
  qmz_common::TransportStream stream(std::move(*loop.stream));
  for (const auto& f : frames) qmz_common::testing::write_raw_frame(*loop.peer, f);
  if (!keep_open) loop.peer->close();
  // 200 ms replaces the default of 18000 ms, so the silence row, whose peer stays open, expires
  // quickly.
  auto reply = qmz_common::block_on(loop.runtime, read_rendezvous_reply(stream, 200));
  // Index 0 is a reply whose envelope has no member set, unlike -1, which is no reply at all.
  return reply ? static_cast<int>(reply->index()) : -1;
}

TEST(NatTest, ReplyReaderSkipsOneKeyExchange) {
  constexpr int kResponse = rz::RendezvousEnvelope::kNatProbeResponse;
  struct Row {
    const char* what;
    std::vector<Blob> frames;
    bool keep_open;
    int member;
  } rows[] = {
      {"answer", {nat_response(5)}, false, kResponse},
      {"key exchange, then answer", {key_exchange(), nat_response(5)}, false, kResponse},
      {"two key exchanges", {key_exchange(), key_exchange(), nat_response(5)}, false, -1},
      {"another member", {text_message(), nat_response(5)}, false, rz::RendezvousEnvelope::kTextMessage26},
      {"an empty envelope", {Blob{}}, false, 0},
      {"unparsable", {Blob{0xFF}, nat_response(5)}, false, -1},
      {"end of stream", {}, false, -1},
      {"key exchange, then the end", {key_exchange()}, false, -1},
      {"silence", {}, true, -1},
  };
  for (const auto& row : rows) EXPECT_EQ(reply_member(row.frames, row.keep_open), row.member) << row.what;
}

class NatThreadTest : public ConfigStoreTest {
 protected:
  void SetUp() override {
    ConfigStoreTest::SetUp();
    NAT_TEST_RUNNING().store(false);  // handler tests leave it set
  }
};

TEST_F(NatThreadTest, ProxiedConnectionsStoreSymmetricWithoutTesting) {
  put(OVERWRITE_SETTINGS, "proxy-url", "socks5://127.0.0.1:9");
  ASSERT_FALSE(NAT_TEST_RUNNING().load());
  nat_test_thread();
  EXPECT_EQ(qmz_common::config::get_nat_type(), 2);
  EXPECT_FALSE(NAT_TEST_RUNNING().load());
  EXPECT_EQ(sink_->count("Testing nat"), 0u);
}

TEST_F(NatThreadTest, WebSocketStoresSymmetric) {
  put(OVERWRITE_SETTINGS, "allow-websocket", "Y");
  nat_test_thread();
  EXPECT_EQ(qmz_common::config::get_nat_type(), 2);
  EXPECT_FALSE(NAT_TEST_RUNNING().load());
}

TEST_F(NatThreadTest, ASecondThreadEndsAtOnce) {
  put(OVERWRITE_SETTINGS, "proxy-url", "socks5://127.0.0.1:9");
  NAT_TEST_RUNNING().store(true);
  nat_test_thread();
  // With this proxy a thread that went on would have stored 2, so the untouched 0 shows that it
  // returned before that.
  EXPECT_EQ(qmz_common::config::get_nat_type(), 0);
  EXPECT_TRUE(NAT_TEST_RUNNING().load()) << "the running thread's flag stays";
  NAT_TEST_RUNNING().store(false);
}

TEST_F(NatThreadTest, RestartOnlyOnAChangeOfTheDirectState) {
  {
    // A probe "just began": the IPv6 thread started beside the test asks nobody.
    auto& state = IPV6_PROBE_STATE();
    std::lock_guard lock(state.lock);
    state.last_probe = std::chrono::steady_clock::now();
  }
  restart_nat_test_if_changed(true);  // still direct: nothing starts
  // The thread would be detached and cannot be joined, so one started by mistake gets 100 ms to
  // show its log line.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sink_->count("Testing nat"), 0u);
  put(OVERWRITE_SETTINGS, "proxy-url", "socks5://127.0.0.1:9");
  restart_nat_test_if_changed(true);
  // The type is awaited first: the flag is also clear before the new thread has set it, so the
  // second wait alone could pass too early.
  EXPECT_TRUE(eventually([] { return qmz_common::config::get_nat_type() == 2; }));
  EXPECT_TRUE(eventually([] { return !NAT_TEST_RUNNING().load(); }));
}

}  // namespace
}  // namespace libvantorel::common
