/*
 * Runs the name clean-up on fixed values, without the user database.
 */
#include "src/common/username.h"

#include <gtest/gtest.h>

namespace libvantorel::common {
namespace {

TEST(Username, UnusableNamesAreUnknown) {
  using namespace std::string_literals;
  // The s suffix keeps embedded NULs: "b\0b\0"s has four characters, and only the last one is
  // removed.
  const std::pair<std::optional<std::string>, std::string> rows[] = {
      {std::nullopt, "Unknown"},  {""s, "Unknown"},         {"bob"s, "bob"},
      {"bob\0\0"s, "bob"},        {"b\0b\0"s, "b\0b"s},     {"\xe9t\xe9"s, "Unknown"},
      {"\0"s, "Unknown"},         {"j\xc3\xa9r\xc3\xb4me"s, "j\xc3\xa9r\xc3\xb4me"},
  };
  for (const auto& [name, expected] : rows) EXPECT_EQ(username_or_unknown(name), expected) << name.value_or("(none)");
}

}  // namespace
}  // namespace libvantorel::common
