/*
 * Checks the edition choice, the maps built from it and the table of accepted names. The edition
 * tests set the environment variable and then call the predicates or builders, which read it
 * afresh. Only the default-edition test goes through the accessors, because these keep their first
 * value for the life of the process.
 */
#include "libs/qmz_common/src/config/app_name.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "build_settings.h"

namespace qmz_common::config {
namespace {

// The executable here is the test program, so the environment decides the edition.
class EditionEnv : public ::testing::Test {
 protected:
  // Runs after each test of the fixture, also after a failed assertion, so one test's edition does
  // not leak into the next.
  void TearDown() override { ::unsetenv("VANTOREL_APPNAME"); }
};

TEST_F(EditionEnv, EnvironmentPrefixes) {
  struct Case {
    const char* value;
    bool tarnvale, prell;
  } cases[] = {
      {"q8-tarnvale-1", true, false},
      {"Q8-TARNVALE-x", true, false},
      {"q8-tarnvale", false, false},  // the prefix needs its trailing hyphen
      {"q8-prell-2", false, true},
      {"Q8-Prell-", false, true},
      {"q8prell", false, false},
      {"\xff" "q8-prell-", false, false},  // not UTF-8: as if unset
  };
  for (const auto& c : cases) {
    ::setenv("VANTOREL_APPNAME", c.value, 1);
    EXPECT_EQ(is_tarnvale_edition(), c.tarnvale) << c.value;
    EXPECT_EQ(is_prell_edition(), c.prell) << c.value;
  }
}

// The accessors must see their first use here, with the variable unset. A test that touched them
// earlier under another edition would fix its values and break these expectations.
TEST_F(EditionEnv, DefaultEditionMaps) {
  ::unsetenv("VANTOREL_APPNAME");
  EXPECT_EQ(app_name(), "q8Molk");
  const SettingsMap forced = OVERWRITE_SETTINGS().get();
  EXPECT_EQ(forced, (SettingsMap{
                        {"custom-rendezvous-server", build_settings::kRendezvousHost},
                        {"relay-server", std::string(build_settings::kRendezvousHost) + ":443"},
                        {"key", build_settings::kRendezvousKey},
                        {"api-server", ""},
                    }));
  EXPECT_EQ(BUILTIN_SETTINGS().get().size(), 5u);
  EXPECT_EQ(HARD_SETTINGS().get(), (SettingsMap{{"disable-account", "Y"}, {"disable-ab", "Y"}}));
  EXPECT_TRUE(DEFAULT_SETTINGS().get().empty());
  EXPECT_EQ(ORG().get(), "com.quendal");
  EXPECT_EQ(std::string(build_settings::kRendezvousKey).size(), 44u);
}

TEST_F(EditionEnv, QuickSupportEditionAddsItsRows) {
  ::setenv("VANTOREL_APPNAME", "q8-tarnvale-test", 1);
  // Calls the builder, since app_name() may already hold the default edition's name.
  EXPECT_EQ(edition_app_name(), "q8Tarnvale");
  const SettingsMap forced = edition_overwrite_settings();
  EXPECT_EQ(forced.at("approve-mode"), "click");
  EXPECT_EQ(forced.at("verification-method"), "use-temporary-password");
  // The five common rows plus the two this edition adds.
  EXPECT_EQ(edition_builtin_settings().size(), 7u);
  EXPECT_EQ(edition_hard_settings(),
            (SettingsMap{{"disable-account", "Y"}, {"disable-ab", "Y"}, {"conn-type", "incoming"},
                         {"disable-installation", "Y"}}));
}

TEST_F(EditionEnv, HostOnlyEdition) {
  ::setenv("VANTOREL_APPNAME", "q8-prell-test", 1);
  EXPECT_EQ(edition_app_name(), "q8Prell");
  EXPECT_EQ(edition_hard_settings().at("conn-type"), "incoming");
  EXPECT_FALSE(edition_overwrite_settings().contains("approve-mode"));
}

TEST(ValidateAppName, Table) {
  struct Case {
    // A std::string with an explicit length keeps the NUL case whole: as a C string "a\0b" would
    // end after "a" and be accepted.
    std::string name;
    bool ok;
  } cases[] = {
      {"Vantorel", true},
      {"My App", true},
      {"a.b", true},
      {std::string(64, 'x'), true},
      {"Ünïcødé", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {std::string("a\0b", 3), false},
      {"line\nbreak", false},
      {"del\x7f", false},
      {std::string(65, 'x'), false},
      {"\xc3", false},
  };
  // The last row, "\xc3", passes the length and character checks and fails only as UTF-8, being a
  // lead byte with nothing after it.
  for (const auto& c : cases) EXPECT_EQ(validate_app_name(c.name).has_value(), c.ok) << c.name;
}

}  // namespace
}  // namespace qmz_common::config
