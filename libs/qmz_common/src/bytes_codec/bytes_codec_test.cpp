/*
 * Exercises the frame codec at its length boundaries, on partial and truncated input, and on
 * pseudo-random bytes. Most tests feed hand-built headers to a fresh codec and buffer, then check
 * both the result and the state left behind: bytes still buffered, in_body() and capacity. A
 * decode result has two layers, so the checks tell an error from a success that holds no frame
 * yet.
 */
#include "libs/qmz_common/src/bytes_codec/bytes_codec.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <vector>

namespace qmz_common {
namespace {

// Frames n filler bytes with a default codec and returns header and payload together.
std::vector<std::uint8_t> encode(std::size_t n) {
  BytesCodec codec;
  BytesMut out;
  std::vector<std::uint8_t> payload(n, 0xAB);
  EXPECT_TRUE(codec.encode_frame(payload, out).has_value());
  return {out.data(), out.data() + out.size()};
}

void feed(BytesMut& buf, std::initializer_list<std::uint8_t> bytes) {
  buf.append(std::span<const std::uint8_t>(bytes.begin(), bytes.size()));
}

// The lengths sit on both sides of each change in header size. For example, 63 << 2 = 0xFC still
// fits one byte, while 64 << 2 | 1 = 0x0101 needs two.
TEST(BytesCodec, HeaderBytesOfTheWorkedExamples) {
  struct Case {
    std::size_t n;
    std::vector<std::uint8_t> header;
  } cases[] = {
      {0, {0x00}},
      {5, {0x14}},
      {63, {0xFC}},
      {64, {0x01, 0x01}},
      {300, {0xB1, 0x04}},
      {0x3FFF, {0xFD, 0xFF}},
      {0x4000, {0x02, 0x00, 0x01}},
      {0x3FFFFF, {0xFE, 0xFF, 0xFF}},
      {0x400000, {0x03, 0x00, 0x00, 0x01}},
  };
  for (const auto& c : cases) {
    const auto framed = encode(c.n);
    ASSERT_EQ(framed.size(), c.header.size() + c.n) << c.n;
    EXPECT_EQ(std::vector<std::uint8_t>(framed.begin(), framed.begin() + c.header.size()), c.header)
        << c.n;
    // Every length decodes back to itself.
    BytesCodec codec;
    BytesMut in;
    in.append(framed);
    auto frame = codec.decode_frame(in);
    ASSERT_TRUE(frame && frame->has_value()) << c.n;
    EXPECT_EQ((*frame)->size(), c.n);
    EXPECT_TRUE(in.empty());
  }
}

// The refused length is kLargestPayload + 1, the first whose shifted value no longer fits in 32
// bits.
TEST(BytesCodec, LargestLengthTakesFourBytesAndOneMoreOverflows) {
  // The payload lies in inaccessible pages: encoding must refuse it from its length
  // alone, without touching it.
  const std::size_t n = 0x40000000;
  // PROT_NONE makes any read of the payload fault, and MAP_NORESERVE avoids setting swap aside for
  // the 1 GiB range.
  void* pages = ::mmap(nullptr, n, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  BytesCodec codec;
  BytesMut out;
  auto r = codec.encode_frame({static_cast<const std::uint8_t*>(pages), n}, out);
  ::munmap(pages, n);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Overflow");
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  EXPECT_TRUE(out.empty());

  // The largest encodable length, read from its 4-byte header.
  BytesMut in;
  // All ones means a 4-byte header and a length of 0xFFFFFFFF >> 2 = 0x3FFFFFFF. The default codec
  // has no maximum, so it accepts this and waits for the body.
  feed(in, {0xFF, 0xFF, 0xFF, 0xFF});
  auto d = codec.decode_frame(in);
  ASSERT_TRUE(d && !d->has_value());
  EXPECT_TRUE(codec.in_body());
  EXPECT_TRUE(in.empty());
}

TEST(BytesCodec, LongerHeaderThanNeededIsAccepted) {
  BytesCodec codec;
  BytesMut in;
  // 0x17 is 5 << 2 | 3: the low bits alone set the header size, even though 5 would fit in one
  // byte.
  feed(in, {0x17, 0x00, 0x00, 0x00, 1, 2, 3, 4, 5});  // 4-byte header announcing 5
  auto frame = codec.decode_frame(in);
  ASSERT_TRUE(frame && frame->has_value());
  EXPECT_EQ((*frame)->to_vector(), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
}

TEST(BytesCodec, PartialHeaderConsumesNothing) {
  BytesCodec codec;
  BytesMut in;
  feed(in, {0x01});  // first byte of a 2-byte header
  auto r = codec.decode_frame(in);
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_EQ(in.size(), 1u);
  EXPECT_FALSE(codec.in_body());
  // Completes the header as 0x0101, and 0x0101 >> 2 = 64 matches the body appended next.
  feed(in, {0x01});
  in.append(std::vector<std::uint8_t>(64, 7));
  r = codec.decode_frame(in);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->size(), 64u);
}

TEST(BytesCodec, TwoFramesInOneBuffer) {
  BytesCodec codec;
  BytesMut in;
  // 0x04 announces one byte and 0x08 two, so the third decode finds an empty buffer.
  feed(in, {0x04, 'a', 0x08, 'b', 'c'});
  auto a = codec.decode_frame(in);
  auto b = codec.decode_frame(in);
  auto none = codec.decode_frame(in);
  ASSERT_TRUE(a && a->has_value() && b && b->has_value() && none && !none->has_value());
  EXPECT_EQ((*a)->view(), "a");
  EXPECT_EQ((*b)->view(), "bc");
}

TEST(BytesCodec, MaxLengthRefusesFromTheHeaderAlone) {
  BytesCodec codec(100);
  BytesMut in;
  // The bytes read as 0x0195 = 405, and 405 >> 2 = 101, one over the limit.
  feed(in, {0x95, 0x01});  // 2-byte header announcing 101, no body
  auto r = codec.decode_frame(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Too big packet");
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
  EXPECT_EQ(in.size(), 2u);  // nothing consumed
  EXPECT_FALSE(codec.in_body());

  BytesCodec exact(100);
  BytesMut in2;
  // 0x0191 = 401 and 401 >> 2 = 100; the limit itself is inclusive, so the codec goes on to wait
  // for the body.
  feed(in2, {0x91, 0x01});  // 100 is still allowed
  auto ok = exact.decode_frame(in2);
  ASSERT_TRUE(ok && !ok->has_value());
  EXPECT_TRUE(exact.in_body());
}

TEST(BytesCodec, ReservesAtMostAQuarterMebibyteAhead) {
  BytesCodec codec;
  BytesMut in;
  // 3-byte header announcing 1000000 bytes, then 10 body bytes.
  const std::uint32_t v = (1000000u << 2) | 2;
  // v is 4000002 = 0x3D0902, so the bytes go in as 02 09 3D.
  feed(in, {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16)});
  in.append(std::vector<std::uint8_t>(10, 1));
  auto r = codec.decode_frame(in);
  ASSERT_TRUE(r && !r->has_value());
  // 999990 bytes are missing, but only kMaxReserveAhead of room is made for them.
  EXPECT_GE(in.spare_capacity(), BytesCodec::kMaxReserveAhead);
  // The 3 allows for the consumed header, should its room still be counted.
  EXPECT_LE(in.capacity(), 10 + BytesCodec::kMaxReserveAhead + 3);

  // A small missing remainder asks only for what is missing.
  BytesCodec small;
  BytesMut in2;
  // 0x28 >> 2 = 10, so 9 bytes are missing and the buffer needs to hold just 10.
  feed(in2, {0x28, 1});  // 10 announced, 1 there
  ASSERT_TRUE(small.decode_frame(in2));
  EXPECT_LE(in2.capacity(), 10u + 1);
}

// In the last case the header is already consumed and the buffer is empty, so only the remembered
// body length reveals the truncation.
TEST(BytesCodec, EndOfStreamRule) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool error;
  } cases[] = {
      {"empty stream", {}, false},
      {"after a complete frame", {0x04, 'x'}, false},
      {"inside a header", {0x01}, true},
      {"inside a body", {0x0C, 'a', 'b'}, true},
      {"after a header with no body byte yet", {0x0C}, true},
  };
  for (const auto& c : cases) {
    BytesCodec codec;
    BytesMut in;
    in.append(c.bytes);
    // Drains the complete frames first, as a reader would before its stream ends. A truncated
    // frame is no error at this stage, only a result without a frame.
    while (true) {
      auto r = codec.decode_frame(in);
      ASSERT_TRUE(r) << c.name;
      if (!r->has_value()) break;
    }
    auto end = codec.decode_eof(in);
    if (c.error) {
      ASSERT_FALSE(end) << c.name;
      EXPECT_EQ(end.error().message(), "bytes remaining on stream") << c.name;
      EXPECT_EQ(end.error().kind(), ErrorKind::Other);
    } else {
      ASSERT_TRUE(end && !end->has_value()) << c.name;
    }
  }
}

// Without headers, one decode takes whatever is buffered as a single frame. An empty buffer must
// give no frame, or a loop that drains it would not end.
TEST(BytesCodec, RawMode) {
  auto codec = BytesCodec::raw_mode();
  BytesMut out;
  const std::vector<std::uint8_t> payload{1, 2, 3};
  ASSERT_TRUE(codec.encode_frame(payload, out));
  EXPECT_EQ(out.size(), 3u);
  auto frame = codec.decode_frame(out);
  ASSERT_TRUE(frame && frame->has_value());
  EXPECT_EQ((*frame)->to_vector(), payload);
  auto none = codec.decode_frame(out);
  ASSERT_TRUE(none && !none->has_value());
}

TEST(BytesCodec, ArbitraryBytesNeverCrashOrOverAllocate) {
  // A deterministic sweep of short inputs: every header form and junk.
  std::uint32_t seed = 12345;
  // The seed is fixed and the unsigned arithmetic wraps, so each run sees the same inputs, 0 to 39
  // bytes long.
  for (int round = 0; round < 2000; ++round) {
    // Every third round sets a limit, so refused headers are covered as well as accepted ones.
    BytesCodec codec(round % 3 == 0 ? 1000 : BytesCodec::kNoMaximum);
    BytesMut in;
    const int len = round % 40;
    for (int i = 0; i < len; ++i) {
      seed = seed * 1103515245 + 12345;
      in.push_back(static_cast<std::uint8_t>(seed >> 16));
    }
    // A frame uses up at least its header byte, so 39 bytes run out well before 50 decodes.
    for (int i = 0; i < 50; ++i) {
      auto r = codec.decode_frame(in);
      if (!r || !r->has_value()) break;
    }
    // Junk headers can announce huge lengths; the bound shows that memory follows the bytes
    // received plus the fixed reserve.
    EXPECT_LE(in.capacity(), static_cast<std::size_t>(len) + BytesCodec::kMaxReserveAhead + 8);
  }
}

}  // namespace
}  // namespace qmz_common
