/*
 * Runs a FramedTcpStream against a raw peer socket over loopback, so bytes can be cut, delayed or
 * corrupted at exact places in a frame. Each test drives the stream's coroutines to completion on
 * its own io_context through block_on, while the peer uses blocking calls on the test thread or a
 * helper thread. The cases cover the read flags, the size limit, deadlines, the cipher counters
 * and the rest kept by a timed-out send. The last two check connecting, binding and the text form
 * of addresses.
 */
#include "libs/qmz_common/src/tcp/tcp.h"

#include <gtest/gtest.h>

#include "libs/qmz_common/src/tcp/tcp_test_support.h"

#include <functional>
#include <future>
#include <thread>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace qmz_common {
namespace {

using asio::ip::tcp;

// A connected pair on loopback: our framed stream and the raw peer socket.
struct Pair : testing::LoopbackPair {  void peer_write(std::vector<std::uint8_t> bytes) { asio::write(*peer, asio::buffer(bytes)); }
  Result<std::optional<Bytes>> next() { return block_on(runtime, stream->next()); }
  // The deadline is taken when the call is made, so 0 ms has already expired and can only yield a
  // frame that is in the buffer.
  Result<std::optional<Bytes>> next_within(std::uint64_t ms) {
    return block_on(runtime, stream->next_until(deadline_after_ms(ms)));
  }
};

// Encodes text as it appears on the wire, header included, so that tests can write a frame in
// pieces. "hello" becomes 6 bytes: the header 5 << 2 = 20, then the text.
std::vector<std::uint8_t> frame_of(std::string_view text) {
  BytesMut out;
  EXPECT_TRUE(BytesCodec().encode_frame(
      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, out));
  return std::vector<std::uint8_t>(out.data(), out.data() + out.size());
}

TEST(FramedTcpStream, ConnectsWithLocalAddressAndCarriesFrames) {
  Pair p;
  // With no local address given, the stream has to report the one the system chose, which is what
  // the peer sees as its remote end.
  EXPECT_EQ(p.stream->local_addr(), p.peer->remote_endpoint());
  EXPECT_EQ(p.stream->send_timeout_ms(), 0u);
  EXPECT_FALSE(p.stream->cipher());
  p.peer_write(frame_of("hello"));
  auto f = p.next();
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->view(), "hello");
  const std::uint8_t out[] = {'o', 'k'};
  ASSERT_TRUE(block_on(p.runtime, p.stream->send(out)));
  std::uint8_t got[3];
  asio::read(*p.peer, asio::buffer(got));
  // A two-byte body has the one-byte header 2 << 2 = 8; its low two bits are 0 because no further
  // header bytes follow.
  EXPECT_EQ(got[0], 2 << 2);
  EXPECT_EQ(got[1], 'o');
}

TEST(FramedTcpStream, ReaderFlagsAtTheEndAndAfterAnError) {
  {
    Pair p;
    p.peer->close();
    for (int i = 0; i < 3; ++i) {
      auto f = p.next();
      ASSERT_TRUE(f);
      EXPECT_FALSE(*f) << "end of stream, on every call";
    }
  }
  {
    Pair p;
    auto half = frame_of("abcdef");
    // The whole frame is 7 bytes, so 4 leave the header and "abc": the header promises 6 body
    // bytes and the stream ends after 3.
    half.resize(4);
    p.peer_write(half);
    p.peer->close();
    auto f = p.next();
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), "bytes remaining on stream");
    EXPECT_EQ(f.error().kind(), ErrorKind::Other);
    // The error has set the flag that makes this call report the end without reading; only the
    // call after it goes back to the socket.
    auto once = p.next();
    ASSERT_TRUE(once);
    EXPECT_FALSE(*once) << "the end once after an error";
    // Reading again meets the end of the stream.
    auto again = p.next();
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
  }
}

TEST(FramedTcpStream, FrameAbove16MiBFailsAtItsHeader) {
  Pair p;
  // One byte over the limit: 16777217 << 2 | 3 = 0x04000007, sent low byte first as 07 00 00 04.
  // No body follows, so the error can only come from the header.
  const std::uint32_t header = ((16u << 20) + 1) << 2 | 3;
  p.peer_write({static_cast<std::uint8_t>(header), static_cast<std::uint8_t>(header >> 8),
                static_cast<std::uint8_t>(header >> 16), static_cast<std::uint8_t>(header >> 24)});
  auto f = p.next();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "Too big packet");
  EXPECT_EQ(f.error().kind(), ErrorKind::InvalidData);
}

TEST(FramedTcpStream, TimedOutReadKeepsItsBytesForTheNextRead) {
  Pair p;
  const auto whole = frame_of("split frame");
  // Five bytes are the header and "spli", so the first read has a known length but an incomplete
  // body when its 50 ms run out.
  p.peer_write({whole.begin(), whole.begin() + 5});
  auto f = p.next_within(50);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "deadline has elapsed");
  // A time-out of 0 with nothing complete does not wait.
  auto zero = p.next_within(0);
  ASSERT_FALSE(zero);
  // Only the missing bytes are sent. If the timed-out read had dropped its five, the decoder would
  // take "t" for a header and "split frame" could not come out.
  p.peer_write({whole.begin() + 5, whole.end()});
  p.peer_write(frame_of("second"));
  auto done = p.next_within(0 + 1000);
  ASSERT_TRUE(done && *done) << (done ? "" : done.error().message());
  EXPECT_EQ((*done)->view(), "split frame");
  // A complete frame already buffered comes even with a time-out of 0.
  auto second = p.next_within(0);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->view(), "second");
}

TEST(FramedTcpStream, AnEnclosingTimeOutEndsAWaitingReadOrWrite) {
  using namespace std::chrono_literals;
  Pair p;
  const auto whole = frame_of("late frame");
  // The header and "la" arrive, so each read below waits in the middle of a frame and not at its
  // start.
  p.peer_write({whole.begin(), whole.begin() + 3});
  // Should the bound not reach the operation, the peer's close ends it after 5 s.
  std::promise<void> finished;
  std::thread closer([&, done = finished.get_future()] {
    if (done.wait_for(5s) == std::future_status::ready) return;
    boost::system::error_code ignored;
    p.peer->close(ignored);
  });
  // Both reads would outlast the 50 ms by themselves: one has no deadline, the other has 10 s.
  // Only cancellation from the enclosing time-out can end them in time.
  struct Case {
    const char* name;
    std::function<Task<Result<std::optional<Bytes>>>()> read;
  } cases[] = {
      {"a read without a deadline of its own", [&] { return p.stream->next(); }},
      {"a read with a later deadline", [&] { return p.stream->next_until(SteadyClock::now() + 10s); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = SteadyClock::now();
    auto r = block_on(p.runtime, timeout_after_ms(c.read(), 50));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "deadline has elapsed");
    EXPECT_LT(SteadyClock::now() - start, 2s);
  }
  // A send that cannot go out (the peer reads nothing) and has no bound of its own.
  const std::vector<std::uint8_t> big(1 << 20, 0xab);
  const auto start = SteadyClock::now();
  Result<> sent;
  // The first sends may succeed, because the socket buffers take them while the peer reads
  // nothing. The loop goes on until they are full and a send has to wait; 64 rounds of 1 MiB are
  // the upper bound.
  for (int i = 0; i < 64 && sent; ++i) sent = block_on(p.runtime, timeout_after_ms(p.stream->send(big), 50));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "deadline has elapsed");
  EXPECT_LT(SteadyClock::now() - start, 4s);
  // Wakes the helper thread before its 5 s are over, so the join returns at once and the peer is
  // not closed.
  finished.set_value();
  closer.join();
}

TEST(FramedTcpStream, CipherOpensFramesAndPassesShortOnes) {
  Pair p;
  StreamKey k;
  k.fill(7);
  StreamKey peer_key = k;
  p.stream->cipher() = StreamCipher::shared(k);
  // Both ends hold the same key but keep their own counters, which must advance in step for frames
  // to open.
  StreamCipher peer = StreamCipher::shared(peer_key);
  const std::uint8_t msg[] = {'s', 'e', 'c'};
  const auto sealed = encrypt_frame(peer, msg);
  BytesMut wire;
  // The empty and the one-byte frame go out unsealed and must come through unchanged, although the
  // stream holds a cipher.
  ASSERT_TRUE(BytesCodec().encode_frame({}, wire));
  const std::uint8_t one = 0x5a;
  ASSERT_TRUE(BytesCodec().encode_frame({&one, 1}, wire));
  ASSERT_TRUE(BytesCodec().encode_frame(sealed, wire));
  p.peer_write({wire.data(), wire.data() + wire.size()});
  for (std::string want : {std::string(), std::string("\x5a"), std::string("sec")}) {
    auto f = p.next();
    ASSERT_TRUE(f && *f);
    EXPECT_EQ((*f)->view(), want);
  }
  // Three frames were read but only the sealed one was opened, so the short ones must not advance
  // the counter.
  EXPECT_EQ(p.stream->cipher()->recv_counter, 1u);

  // Sending seals with the next send counter.
  ASSERT_TRUE(block_on(p.runtime, p.stream->send(msg)));
  // One header byte, three bytes of text and 16 that sealing adds. The body of 19 bytes is below
  // 64, so its header fits in one byte.
  std::uint8_t got[1 + 3 + 16];
  asio::read(*p.peer, asio::buffer(got));
  Bytes body = Bytes::copy_from(std::span<const std::uint8_t>(got + 1, sizeof got - 1));
  ASSERT_TRUE(decrypt_frame(peer, body));
  EXPECT_EQ(body.view(), "sec");

  // A frame that fails to open is dropped and reported; the stream reads on.
  const std::uint8_t junk[] = {1, 2, 3, 4};
  BytesMut bad;
  ASSERT_TRUE(BytesCodec().encode_frame(junk, bad));
  ASSERT_TRUE(BytesCodec().encode_frame(encrypt_frame(peer, msg), bad));
  p.peer_write({bad.data(), bad.data() + bad.size()});
  auto f = p.next();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "decryption error");
  // Counter 2 was spent on the junk; the peer sealed with 2 as well: out of step.
  auto g = p.next();
  ASSERT_FALSE(g);
  EXPECT_EQ(p.stream->cipher()->recv_counter, 3u);
}

TEST(FramedTcpStream, TimedOutSendKeepsItsRestForTheNextFrame) {
  Pair p;
  p.stream->set_send_timeout_ms(50);
  const std::vector<std::uint8_t> big(1 << 20, 0xab);
  // Counts the sends that finished; the one that ends the loop is not included.
  int sent = 0;
  Result<> r;
  while ((r = block_on(p.runtime, p.stream->send(big)))) ++sent;
  EXPECT_EQ(r.error().message(), "deadline has elapsed");
  ASSERT_GT(p.stream->unsent(), 0u);
  // The peer drains while the next frame goes out after the rest.
  std::thread drain([&] {
    // Everything is collected until the stream ends and decoded afterwards, so a single byte lost
    // or repeated at the time-out would shift all later headers.
    std::vector<std::uint8_t> all;
    std::uint8_t chunk[65536];
    boost::system::error_code ec;
    while (true) {
      const auto n = p.peer->read_some(asio::buffer(chunk), ec);
      if (ec) break;
      all.insert(all.end(), chunk, chunk + n);
    }
    BytesMut in;
    in.append(all);
    BytesCodec codec;
    int frames = 0;
    while (auto f = codec.decode_frame(in)) {
      // No frame means the rest is incomplete or empty; the check that the buffer is empty tells
      // the two apart.
      if (!*f) break;
      ++frames;
      if ((*f)->size() == 2) {
        EXPECT_EQ((*f)->view(), "ok");
      }
    }
    // The finished sends, the one that timed out and the closing "ok": with 3 finished sends, 5
    // frames must arrive.
    EXPECT_EQ(frames, sent + 2) << "every frame whole and in order";
    EXPECT_TRUE(in.empty());
  });
  // Without a bound the last send can wait for the peer to drain the old rest, which has to go out
  // before its own frame.
  p.stream->set_send_timeout_ms(0);
  const std::uint8_t last[] = {'o', 'k'};
  ASSERT_TRUE(block_on(p.runtime, p.stream->send(last)));
  EXPECT_EQ(p.stream->unsent(), 0u);
  // Dropping the stream closes the connection. The drain thread leaves its read loop only then, so
  // this must come before the join.
  p.stream.reset();
  drain.join();
}

TEST(TcpConnect, FailureNamesTheTargetAndSocketsShareALocalAddress) {
  asio::io_context runtime;
  // Port 0 lets the system pick a free port. Closing the listener leaves a port where nobody
  // accepts, so the connection is refused.
  tcp::acceptor closed(runtime, TcpEndpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = closed.local_endpoint().port();
  closed.close();
  const std::string text = "127.0.0.1:" + std::to_string(port);
  auto r = block_on(runtime, tcp_connect_addrs(text, std::nullopt, 1000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to connect to " + text);
  // An IPv4 local address cannot serve an IPv6 target, and the message must still name the target
  // as it was given.
  auto v6 = block_on(runtime, tcp_connect_addrs(std::string("[::1]:") + std::to_string(port),
                                                TcpEndpoint(asio::ip::address_v4::any(), 0), 1000));
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().message(), "Failed to connect to [::1]:" + std::to_string(port));
  auto bad = block_on(runtime, tcp_connect_addrs(std::string("no-port"), std::nullopt, 1000));
  ASSERT_FALSE(bad);

  // A second socket binds to the local address of a connection still open.
  Pair p;
  auto again = new_bound_socket(p.runtime.get_executor(), p.stream->local_addr());
  ASSERT_TRUE(again) << again.error().message();
  auto third = new_bound_socket(p.runtime.get_executor(), p.stream->local_addr());
  EXPECT_TRUE(third);
}

TEST(TcpConnect, SocketAddressTexts) {
  EXPECT_EQ(parse_socket_addr("192.0.2.10:21116"),
            TcpEndpoint(asio::ip::make_address("192.0.2.10"), 21116));
  EXPECT_EQ(parse_socket_addr("[2001:db8::1]:21116"),
            TcpEndpoint(asio::ip::make_address("2001:db8::1"), 21116));
  // In order: a host name, a missing port, a port above 65535, a bracketed address without a port,
  // IPv6 without brackets, and empty text.
  for (const char* bad : {"srv1:80", "192.0.2.10", "192.0.2.10:70000", "[::1]", "::1:80", ""})
    EXPECT_FALSE(parse_socket_addr(bad)) << bad;
  EXPECT_EQ(endpoint_text(*parse_socket_addr("[2001:db8::1]:21116")), "[2001:db8::1]:21116");
}

}  // namespace
}  // namespace qmz_common
