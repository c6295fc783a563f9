/*
 * Checks the storage rules of the two buffer types: when bytes are shared, when consumed room is
 * reused and how far a reserve grows. Data pointers show whether a copy was made, and capacity
 * bounds show how much was allocated. Each test builds its own buffers.
 */
#include "libs/qmz_common/src/bytes/bytes.h"

#include <gtest/gtest.h>

namespace qmz_common {
namespace {

TEST(BytesMut, SplitSharesStorageAndKeepsTheTail) {
  BytesMut buf;
  buf.append(std::string_view("hello world"));
  const std::uint8_t* start = buf.data();
  Bytes head = buf.split_to(5);
  EXPECT_EQ(head.view(), "hello");
  EXPECT_EQ(head.data(), start);  // no copy
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()), " world");

  // Growing while the view lives must not disturb it.
  buf.reserve(1 << 20);
  // The reserve() above found the block shared with head and moved the tail to a fresh one, so
  // this byte lands there.
  buf.append(std::string_view("!"));
  EXPECT_EQ(head.view(), "hello");
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()), " world!");
}

TEST(BytesMut, ConsumedFrontIsReclaimed) {
  BytesMut buf;
  for (int round = 0; round < 1000; ++round) {
    buf.append(std::string(100, 'x'));
    buf.advance(100);
  }
  // Fully consumed rounds reuse the same room instead of growing.
  EXPECT_LE(buf.capacity(), 200u);
}

TEST(BytesMut, ReserveGrowsExactly) {
  BytesMut buf;
  buf.append(std::string(10, 'a'));
  buf.reserve(1000);
  // 10 bytes held plus 1000 asked for gives a block of 1010.
  EXPECT_GE(buf.spare_capacity(), 1000u);
  EXPECT_LE(buf.capacity(), 1010u);
}

TEST(Bytes, CopyAndCompare) {
  auto a = Bytes::copy_from(std::string_view("abc"));
  auto b = Bytes::copy_from(std::string_view("abc"));
  EXPECT_EQ(a, b);
  EXPECT_NE(a.data(), b.data());
  EXPECT_TRUE(Bytes().empty());
}

}  // namespace
}  // namespace qmz_common
