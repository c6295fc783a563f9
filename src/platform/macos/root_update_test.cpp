/*
 * Runs validate_app_name over a table of accepted and refused names and compares the whole error
 * text, so a changed message fails as surely as a changed character rule.
 */
#include "src/platform/macos/root_update.h"

#include <gtest/gtest.h>

namespace libvantorel::platform::macos {
namespace {

constexpr const char* kEmpty = "Application name must not be empty.";
constexpr const char* kBad =
    "Application name must start with a letter, number, or underscore and contain only letters, "
    "numbers, hyphens, and underscores.";

TEST(InstallerAppName, Table) {
  // The last name gives its length, 3, because a plain literal would end at the NUL and arrive as
  // the acceptable "a".
  struct Case {
    std::string_view name;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"Vantorel", nullptr},
      {"_a-b_9", nullptr},
      {"9lives", nullptr},
      {"a-", nullptr},
      {"", kEmpty},
      {"-lead", kBad},
      {"with space", kBad},
      {"Vant\xc3\xb6rel", kBad},
      {"a.b", kBad},
      {"a/b", kBad},
      {"a\nb", kBad},
      {std::string_view("a\0b", 3), kBad},
  };
  for (const auto& c : cases) {
    auto r = validate_app_name(c.name);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace libvantorel::platform::macos
