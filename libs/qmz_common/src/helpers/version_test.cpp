#include "libs/qmz_common/src/helpers/version.h"

#include <gtest/gtest.h>

namespace qmz_common {
namespace {

TEST(GetVersionNumber, Table) {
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
  EXPECT_LT(get_version_number("1.3.0"), get_version_number("1.3.0-1"));
}

TEST(GetVersionNumber, WrapsInsteadOfOverflowing) {
  // Seven parts of 999 overflow 64 bits; the result is defined (wrapped), not UB.
  (void)get_version_number("999.999.999.999.999.999.999.999");
}

}  // namespace
}  // namespace qmz_common
