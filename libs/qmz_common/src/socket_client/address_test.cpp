/*
 * Checks the address functions with tables of literal texts. One test runs every text through both
 * shape matchers, one covers the host and port split, and one covers the two rewriting functions.
 * A loop compares each row with its expected value and prints the text on a mismatch, so a failing
 * row can be found without a debugger. The functions keep no state, so rows may be added in any
 * order.
 */
#include "libs/qmz_common/src/socket_client/address.h"

#include <gtest/gtest.h>

namespace qmz_common {
namespace {

TEST(AddressPatterns, Ipv6AndIpv4Shapes) {
  struct Case {
    const char* text;
    bool v6;
    bool v4;
  };
  const Case cases[] = {
      {"2001:db8::1", true, false},
      {"[2001:db8::1]:21116", true, false},
      {"a:b:c", true, false},
      {"ABCD:ef01::2", true, false},
      // One colon is a host and a port, never an IPv6 address.
      {"cafe:8080", false, false},
      {"abc:123", false, false},
      {"[cafe:1]:80", false, false},
      {"::1", false, false},
      {"[::1]:21116", false, false},
      {"2001:db8::", false, false},
      {"12345::1", false, false},
      {"a:::b", false, false},
      {"::ffff:192.0.2.1", false, false},
      {"fe80::1%eth0", false, false},
      {"[2001:db8::1]:", false, false},
      {"[2001:db8::1]:x", false, false},
      {"[2001:db8::1]", false, false},
      {"192.0.2.10", false, true},
      {"192.0.2.10:21116", false, true},
      {"255.255.255.255", false, true},
      {"000.01.1.099", false, true},
      {"256.1.1.1", false, false},
      {"1.2.3", false, false},
      {"1.2.3.4:", false, false},
      {"1.2.3.4:+5", false, false},
      {"1.2.3.4.5", false, false},
      {"1.2.3.4:5:6", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches_ipv6_address_pattern(c.text), c.v6) << c.text;
    EXPECT_EQ(matches_ipv4_address_pattern(c.text), c.v4) << c.text;
  }
}

// The sign and range limits meet here: "+21116" is read as 21116, 70000 passes for want of an
// upper bound, and 2147483648 gives no split because it is one more than the largest signed 32-bit
// value.
TEST(AddressTexts, SplitHostPort) {
  struct Case {
    const char* text;
    std::optional<std::pair<std::string, std::int32_t>> want;
  };
  const Case cases[] = {
      {"srv1:21116", std::pair{std::string("srv1"), 21116}},
      {"srv1:+21116", std::pair{std::string("srv1"), 21116}},
      {"srv1:70000", std::pair{std::string("srv1"), 70000}},
      {"srv1:2147483647", std::pair{std::string("srv1"), 2147483647}},
      {"cafe:8080", std::pair{std::string("cafe"), 8080}},
      {"[2001:db8::1]:21116", std::pair{std::string("[2001:db8::1]"), 21116}},
      {"srv1", std::nullopt},
      {"srv1:0", std::nullopt},
      {"srv1:-5", std::nullopt},
      {"srv1:x", std::nullopt},
      {"srv1:", std::nullopt},
      {"srv1:2147483648", std::nullopt},
      {"srv1:1 ", std::nullopt},
      {"a:b:c", std::nullopt},
      {"2001:db8::1", std::nullopt},
      {"[::1]:21116", std::nullopt},
      {"[2001:db8::1]:0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(split_host_port(c.text), c.want) << c.text;
}

TEST(AddressTexts, OffsetAndDefaultPort) {
  struct Offset {
    const char* text;
    std::int32_t offset;
    const char* want;
  };
  // The moved port is not checked again: 1 moved by -2 is written as "srv1:-1", a text that
  // split_host_port would refuse. 2147483647 plus 1 wraps to the smallest 32-bit value.
  const Offset offsets[] = {
      {"srv1:21116", -1, "srv1:21115"},
      {"[2001:db8::1]:21116", -2, "[2001:db8::1]:21114"},
      {"srv1:1", -2, "srv1:-1"},
      {"srv1:2147483647", 1, "srv1:-2147483648"},
      {"cafe:8080", -1, "cafe:8079"},
      {"srv1", -1, "srv1"},
      {"2001:db8::1", -1, "2001:db8::1"},
      {"[::1]:21116", -1, "[::1]:21116"},
      {"srv1:0", -1, "srv1:0"},
  };
  for (const auto& c : offsets) EXPECT_EQ(offset_port(c.text, c.offset), c.want) << c.text;

  struct Default {
    const char* text;
    const char* want;
  };
  // "::1" lacks the IPv6 shape, so it gets neither brackets nor a port, while the empty text
  // counts as a host without a port.
  const Default defaults[] = {
      {"srv1", "srv1:21116"},
      {"2001:db8::1", "[2001:db8::1]:21116"},
      {"cafe:8080", "cafe:8080"},
      {"abc:123", "abc:123"},
      {"srv1:5000", "srv1:5000"},
      {"[2001:db8::1]:5000", "[2001:db8::1]:5000"},
      {"::1", "::1"},
      {"[::1]", "[::1]"},
      {"", ":21116"},
  };
  for (const auto& c : defaults) EXPECT_EQ(with_default_port(c.text, 21116), c.want) << c.text;
}

}  // namespace
}  // namespace qmz_common
