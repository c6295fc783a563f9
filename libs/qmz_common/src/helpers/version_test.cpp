/*
 * Checks the lenient weighted number, the strict three-part reading and the comparison built on
 * that reading. The tables pair ordinary versions with malformed ones, since the two readings
 * treat bad text differently: "1.4.2-rc1" still has a number but no display parts.
 */
#include "libs/qmz_common/src/helpers/version.h"

#include <gtest/gtest.h>

namespace qmz_common {
namespace {

TEST(GetVersionNumber, Table) {
  // Two rows worth tracing: "1..3" has an empty middle part that counts as 0, giving 1000003 + 27
  // = 1000030, and "-5" has nothing before its dash, so only the 5 after it is added.
  struct Case {
    const char* text;
    std::int64_t want;
  } cases[] = {
      {"1.5.3", 1005030},
      {"1.2.3-4", 1002034},
      {"1.10", 1100},
      {"", 0},
      {"1.2.3", 1002030},
      {"2", 20},
      {"a.b", 0},
      {"1.2.3-x", 1002030},
      {"1.2.3-4-5", 1002034},
      {"1..3", 1000030},
      {"-5", 5},
      {"99999999999999999999.1", 10},  // too large for 64 bits counts as 0
  };
  for (const auto& c : cases) EXPECT_EQ(get_version_number(c.text), c.want) << c.text;
}

TEST(GetVersionNumber, OrderFollowsReleases) {
  EXPECT_LT(get_version_number("1.2.9"), get_version_number("1.3.0"));
  // The suffix adds just 1 here, 1003000 against 1003001, so a suffixed build sorts after the
  // plain one.
  EXPECT_LT(get_version_number("1.3.0"), get_version_number("1.3.0-1"));
}

TEST(GetVersionNumber, WrapsInsteadOfOverflowing) {
  // Seven parts of 999 overflow 64 bits; the result is defined (wrapped), not UB.
  (void)get_version_number("999.999.999.999.999.999.999.999");
}

TEST(DisplayVersionParts, Table) {
  using Parts = std::array<std::uint32_t, 3>;
  // An empty want means the text is refused. "1.2.99999999999" is refused at its fifth 9, when the
  // part reaches 99999, so the remaining digits are never accumulated.
  struct Case {
    const char* text;
    std::optional<Parts> want;
  } cases[] = {
      {"1.5.3", Parts{1, 5, 3}},   {"01.04.002", Parts{1, 4, 2}}, {"65535.65535.65535", Parts{65535, 65535, 65535}},
      {"0.0.0", Parts{0, 0, 0}},   {"1.4.65536", {}},             {"1.4", {}},
      {"1.4.2.0", {}},             {"1..2", {}},                  {".1.2", {}},
      {"1.2.", {}},                {"1.4.2-rc1", {}},             {"v1.4.2", {}},
      {"+1.2.3", {}},              {"", {}},                      {"1.2.99999999999", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(display_version_parts(c.text), c.want) << c.text;
}

TEST(IsNewerVersion, ComparesPartByPart) {
  // "01.05.03" equals "1.5.3" once parsed, so it is not newer.
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  } cases[] = {
      // The weighted numbers order these wrongly: 1004104 + 936 > 1005030, 1006000 = 1006000.
      {"1.4.104", "1.5.3", false},
      {"1.5.3", "1.4.104", true},
      {"1.6.0", "1.5.100", true},
      {"1.5.100", "1.6.0", false},
      {"1.5.3", "1.5.3", false},
      {"01.05.03", "1.5.3", false},
      {"1.5.4", "1.5.3", true},
      {"2.0.0", "1.65535.65535", true},
      {"65535.65535.65535", "65535.65535.65534", true},
      {"65535.65535.65535", "65535.65535.65535", false},
      {"0.0.1", "0.0.0", true},
      {"1.5.4", "not a version", false},
      {"1.5", "1.4.0", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_newer_version(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

}  // namespace
}  // namespace qmz_common
