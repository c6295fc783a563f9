#include "libs/qmz_common/src/helpers/utf8.h"

#include <gtest/gtest.h>

namespace qmz_common {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain \xC3\xA9", "plain \xC3\xA9"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},                        // truncated three-byte sequence: one subpart
      {"\xE2\x82" "A", r + "A"},
      {"\xED\xA0\x80", r + r + r},            // a surrogate: every byte on its own
      {"\xF0\x9F\x98", r},                    // truncated four-byte sequence
      {"\xC0\xAF", r + r},                    // overlong
      {"\xF4\x90\x80\x80", r + r + r + r},   // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.want);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.want);
  }
}

}  // namespace
}  // namespace qmz_common
