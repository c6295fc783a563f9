/*
 * Checks the random texts, how options shape a new password, how long a password is kept, and the
 * test for hiding the connection manager. The fixture sets options through the forced layer.
 */
#include "libs/qmz_common/src/config/temporary_password.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "libs/qmz_common/src/config/app_name.h"
#include "libs/qmz_common/src/config/test_support.h"

namespace qmz_common::config {
namespace {

// TempHome does not restore OVERWRITE_SETTINGS, so this class saves the map before a test and puts
// it back afterwards. Options set by one test would otherwise reach the next.
class OneTimePassword : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    saved_ = OVERWRITE_SETTINGS().get();
  }
  void TearDown() override {
    OVERWRITE_SETTINGS().set(saved_);
    TempHome::TearDown();
  }
  // Forced options win over stored ones, so the look-up sees exactly these values.
  void option(const std::string& key, const std::string& value) {
    OVERWRITE_SETTINGS().write([&](SettingsMap& m) noexcept { m[key] = value; });
  }

 private:
  SettingsMap saved_;
};

bool all_from(std::string_view text, std::string_view table) {
  return std::ranges::all_of(text, [&](char c) { return table.find(c) != std::string_view::npos; });
}

TEST(RandomString, EveryCharacterOfTheTableAndNoOther) {
  EXPECT_EQ(PASSWORD_ALPHABET.size(), 32u);
  for (char c : std::string_view("01lo")) EXPECT_EQ(PASSWORD_ALPHABET.find(c), std::string_view::npos);
  std::map<char, int> seen;
  const std::string text = random_string(32000, PASSWORD_ALPHABET);
  EXPECT_EQ(text.size(), 32000u);
  for (char c : text) ++seen[c];
  EXPECT_EQ(seen.size(), 32u);
  // 32000 characters over 32 symbols give 1000 each with a standard deviation of about 31, so a
  // count of 700 or less is practically impossible for an even generator.
  for (const auto& [c, n] : seen) EXPECT_GT(n, 700) << c;  // about 1000 each
  // With a table of one character every remainder is 0.
  EXPECT_EQ(random_string(1, "z"), "z");
}

TEST_F(OneTimePassword, LengthAndCharactersFollowTheOptions) {
  struct Case {
    const char* length;
    const char* numeric;
    std::size_t want_length;
    // The options are compared as exact text: "12", "08" and " 8" all fall back to 6, and a small
    // "y" does not select digits.
    bool digits;
  } cases[] = {
      {"10", "", 10, false}, {"8", "N", 8, false}, {"", "", 6, false},
      {"12", "", 6, false},  {"08", "", 6, false}, {" 8", "", 6, false},
      {"6", "Y", 6, true},   {"10", "Y", 10, true}, {"8", "y", 8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.length) + "/" + c.numeric);
    option("temporary-password-length", c.length);
    option("allow-numeric-one-time-password", c.numeric);
    // The alphabets share the digits 2 to 9, so one password may pass by chance. Eight characters
    // drawn from the ten digits avoid 0 and 1 with probability 0.8^8, about 0.17; twenty rounds
    // make that negligible.
    for (int i = 0; i < 20; ++i) {
      const std::string password = generate_temporary_password();
      EXPECT_EQ(password.size(), c.want_length);
      EXPECT_TRUE(all_from(password, c.digits ? NUMERIC_ALPHABET : PASSWORD_ALPHABET)) << password;
    }
  }
}

TEST_F(OneTimePassword, KeptUntilUpdatedAndNeverWritten) {
  option("temporary-password-length", "10");
  // This has to be the first use of TEMPORARY_PASSWORD in the process, because a password created
  // earlier would be kept with its old length.
  const std::string first = get_temporary_password();
  EXPECT_EQ(first.size(), 10u);
  EXPECT_EQ(get_temporary_password(), first);
  option("temporary-password-length", "8");  // affects the next password only
  EXPECT_EQ(get_temporary_password(), first);
  update_temporary_password();
  const std::string second = get_temporary_password();
  EXPECT_EQ(second.size(), 8u);
  EXPECT_NE(second, first);
  // Neither creating nor replacing the password may leave a configuration directory in the
  // temporary home.
  EXPECT_FALSE(std::filesystem::exists(home_ / "Library"));
}

TEST_F(OneTimePassword, HidingTheConnectionManagerNeedsAllThreeOptions) {
  struct Case {
    const char* approve;
    const char* method;
    const char* hide;
    // After the passing row, each row breaks at least one condition; the small "y" shows that case
    // matters.
    bool allowed;
  } cases[] = {
      {"password", "use-permanent-password", "Y", true},
      {"click", "use-permanent-password", "Y", false},
      {"password", "use-temporary-password", "Y", false},
      {"password", "use-permanent-password", "y", false},
      {"password", "use-permanent-password", "", false},
      {"", "", "Y", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.approve) + "/" + c.method + "/" + c.hide);
    option("approve-mode", c.approve);
    option("verification-method", c.method);
    option("allow-hide-cm", c.hide);
    EXPECT_EQ(is_hide_cm_allowed(), c.allowed);
  }
}

}  // namespace
}  // namespace qmz_common::config
