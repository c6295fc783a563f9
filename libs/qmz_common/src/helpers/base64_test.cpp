/*
 * Checks known encodings in both directions and a list of malformed texts that must be refused.
 */
#include "libs/qmz_common/src/helpers/base64.h"

#include <gtest/gtest.h>

namespace qmz_common {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, RoundTripsAndRefusesLooseForms) {
  EXPECT_EQ(base64_encode(bytes("")), "");
  EXPECT_EQ(base64_encode(bytes("f")), "Zg==");
  EXPECT_EQ(base64_encode(bytes("foobar")), "Zm9vYmFy");
  EXPECT_EQ(base64_decode("Zm9vYg=="), bytes("foob"));
  EXPECT_EQ(base64_decode(""), bytes(""));
  EXPECT_EQ(base64_decode("Zm8="), bytes("fo"));
  // "Zh==" fails on its spare bits: h is 33, and 33 & 0x0F is 1, while g in "Zg==" is 32 and
  // leaves 0. "Zm9=" fails likewise, as 61 & 0x03 is 1.
  for (const char* bad : {"Zg", "Zg=", "Zm9v YmFy", "Zm9vYmFy\n", " Zm9vYmFy", "Zm9v-mFy", "Zh==", "Zm9=",
                          "Zg=a", "A===", "====", "Zg==Zg=="})
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
}

}  // namespace
}  // namespace qmz_common
