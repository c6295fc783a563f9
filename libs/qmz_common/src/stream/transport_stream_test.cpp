/*
 * Checks the common stream over a real loopback TCP connection, plus the WebRTC variant without a
 * connection. The tests cover installing keys by version, receives that time out, sealed sending
 * and whole envelopes. For TCP, the test plays the server by reading and writing raw bytes on the
 * peer socket, which shows the exact frames. Each test builds its own stream, so no cipher or
 * buffered byte passes between them.
 */
#include "libs/qmz_common/src/stream/transport_stream.h"

#include <gtest/gtest.h>

#include "libs/qmz_common/src/tcp/tcp_test_support.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace qmz_common {
namespace {

using asio::ip::tcp;

// `key_len` sets the length of the first byte vector only; 31 instead of 32 provokes the length
// error.
KeyExchangeTranscript transcript(std::uint32_t version, std::size_t key_len = 32) {
  return {std::vector<std::uint8_t>(key_len, 1), std::vector<std::uint8_t>(32, 2), 1, version};
}

StreamKey key_of(std::uint8_t v) {
  StreamKey k;
  k.fill(v);
  return k;
}

// The order of members matters. `loop` comes first because the two references point into it and
// `stream` is moved out of it; in destruction `stream` goes first, while the runtime still exists.
struct TcpPair {
  testing::LoopbackPair loop;
  asio::io_context& runtime = loop.runtime;
  std::optional<asio::ip::tcp::socket>& peer = loop.peer;
  std::optional<TransportStream> stream{TransportStream(std::move(*loop.stream))};
  FramedTcpStream& tcp_stream() { return std::get<FramedTcpStream>(stream->inner); }
};

TEST(TransportStream, ApplyStreamKeyVersions) {
  TcpPair p;
  // Refers to the slot inside the stream, so every later installation shows through it without
  // fetching it again.
  auto& cipher = p.tcp_stream().cipher();

  StreamKey k1 = key_of(1);
  ASSERT_TRUE(apply_stream_key(*p.stream, k1, true, transcript(1)));
  EXPECT_EQ(k1, StreamKey{}) << "the given key is wiped";
  ASSERT_TRUE(cipher);
  EXPECT_EQ(cipher->mode, 1);
  // A fresh key is needed because `k1` was wiped by the call above.
  StreamKey expected_secret = key_of(1);
  auto expected = derive_directional_keys(expected_secret, true, transcript(1));
  EXPECT_EQ(cipher->key, expected->key);
  // A marker value: it must survive the two rejected calls below and be back at 0 once version 0
  // is installed.
  cipher->send_counter = 5;

  // Wrong key lengths: the length error, and the cipher in place keeps working.
  StreamKey k2 = key_of(2);
  auto bad = apply_stream_key(*p.stream, k2, true, transcript(1, 31));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "key exchange transcript has a public key of the wrong length");
  EXPECT_EQ(cipher->key, expected->key);
  EXPECT_EQ(cipher->send_counter, 5u);
  EXPECT_EQ(k2, StreamKey{});

  StreamKey k3 = key_of(3);
  auto v2 = apply_stream_key(*p.stream, k3, true, transcript(2));
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().message(), "unsupported key exchange version 2");
  EXPECT_EQ(k3, StreamKey{});

  // Version 0 replaces a mode-1 cipher; counters start again.
  StreamKey k4 = key_of(4);
  ASSERT_TRUE(apply_stream_key(*p.stream, k4, true, transcript(0)));
  EXPECT_EQ(cipher->mode, 0);
  EXPECT_EQ(cipher->key, key_of(4));
  EXPECT_EQ(cipher->send_counter, 0u);
  EXPECT_EQ(cipher->recv_counter, 0u);
}

TEST(TransportStream, WebRtcVariant) {
  TransportStream s{WebRtcStream{}};
  // Taken before the calls, this handle refers to the same flag that apply_stream_key sets. The
  // flag must stay false after the refused version 1 and turn true with version 0.
  auto secured = std::get<WebRtcStream>(s.inner).secured;
  EXPECT_EQ(local_addr(s), TcpEndpoint(asio::ip::address_v4::any(), 0));
  StreamKey k = key_of(9);
  auto v1 = apply_stream_key(s, k, true, transcript(1));
  ASSERT_FALSE(v1);
  EXPECT_EQ(v1.error().message(), "key exchange version 1 does not apply to WebRTC");
  EXPECT_EQ(k, StreamKey{});
  EXPECT_FALSE(secured->load());
  k = key_of(9);
  ASSERT_TRUE(apply_stream_key(s, k, true, transcript(0)));
  EXPECT_TRUE(secured->load(std::memory_order_acquire));
  EXPECT_EQ(k, StreamKey{});
  StreamKey k5 = key_of(5);
  // Version 7 gets the general error rather than the WebRTC one, because the version is checked
  // before the variant.
  EXPECT_EQ(apply_stream_key(s, k5, true, transcript(7)).error().message(),
            "unsupported key exchange version 7");

  auto c = block_on(connect_webrtc("webrtc://x", 100));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "Failed to decode Base64 SDP");
}

TEST(TransportStream, TimedOutReceiveIsTheEndAndKeepsItsBytes) {
  TcpPair p;
  auto r = block_on(p.runtime, next_message_timeout(*p.stream, 30));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r) << "an expiry reads as the end of the stream";
  // The first byte is the frame header, the length shifted left by two: 5 << 2 = 20 announces five
  // bytes. Only two follow, so the next receive must expire without losing them.
  const std::uint8_t part[] = {5 << 2, 'a', 'b'};
  asio::write(*p.peer, asio::buffer(part));
  r = block_on(p.runtime, next_message_timeout(*p.stream, 30));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // Completes the first frame and brings a whole second one, with the header 1 << 2 = 4 and the
  // body "z", in a single write. The second must therefore wait in the buffer while the first is
  // returned.
  const std::uint8_t rest[] = {'c', 'd', 'e', 1 << 2, 'z'};
  asio::write(*p.peer, asio::buffer(rest));
  r = block_on(p.runtime, next_message_timeout(*p.stream, 1000));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->view(), "abcde");
  r = block_on(p.runtime, next_message_timeout(*p.stream, 0));
  ASSERT_TRUE(r && *r) << "a buffered frame comes even with a time-out of 0";
  EXPECT_EQ((*r)->view(), "z");

  // Sending seals with the installed key.
  StreamKey k = key_of(4);
  ASSERT_TRUE(apply_stream_key(*p.stream, k, true, transcript(0)));
  const std::uint8_t msg[] = {'h', 'i'};
  ASSERT_TRUE(block_on(p.runtime, send_frame(*p.stream, msg)));
  // One header byte, two message bytes and the 16 bytes that sealing adds, 19 in all.
  std::uint8_t got[1 + 2 + 16];
  asio::read(*p.peer, asio::buffer(got));
  // `k` is filled again because installing it wiped it. The new cipher's counters match the
  // sender's, as this is the first sealed frame on the stream.
  StreamCipher peer = StreamCipher::shared(k = key_of(4));
  Bytes body = Bytes::copy_from(std::span<const std::uint8_t>(got + 1, sizeof got - 1));
  ASSERT_TRUE(decrypt_frame(peer, body));
  EXPECT_EQ(body.view(), "hi");
  // The peer's remote endpoint is this stream's local end, seen from the other side of the
  // connection.
  EXPECT_EQ(local_addr(*p.stream), p.peer->remote_endpoint());
}

TEST(TransportStream, SendMessageSendsOneEncodedEnvelopePerFrame) {
  TcpPair p;
  rendezvous::RendezvousEnvelope envelope;
  rendezvous::KeyExchangeMessage kx;
  kx.keys = {std::vector<std::uint8_t>(32, 7), std::vector<std::uint8_t>(48, 8)};
  kx.version = 1;
  envelope.member = kx;
  ASSERT_TRUE(block_on(p.runtime, send_message(*p.stream, envelope)));
  // An envelope without a member must still go out as a frame of its own; otherwise the second
  // read below would find nothing.
  ASSERT_TRUE(block_on(p.runtime, send_message(*p.stream, rendezvous::RendezvousEnvelope{})));

  // Frames are read back in sending order. Both sends finish before the first read, which works
  // because the loopback connection buffers such small frames.
  auto first = testing::read_raw_frame(*p.peer);
  ASSERT_TRUE(first);
  auto parsed = rendezvous::parse_rendezvous_message(*first);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, envelope);
  auto second = testing::read_raw_frame(*p.peer);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->empty()) << "an empty envelope is an empty frame";
}

}  // namespace
}  // namespace qmz_common
