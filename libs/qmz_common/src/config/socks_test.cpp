/*
 * Checks which layer supplies the proxy and when set_socks writes the Config2 file. Each test
 * fills the forced, stored or default layer through the fixture, calls the functions, and compares
 * the result, the stored record and whether the call saved the file.
 */
#include "libs/qmz_common/src/config/socks.h"

#include <gtest/gtest.h>

#include "libs/qmz_common/src/config/config_test_support.h"

namespace qmz_common::config {
namespace {

// store_directly changes the record in memory without set_socks, so a test can start from a stored
// proxy without its checks.
class SocksTest : public testing::ConfigStoreTest {
 protected:
  std::filesystem::path path() const { return config_file_path("2"); }
  static std::optional<Socks5Server> stored() { return CONFIG2().get().socks; }
  static void store_directly(std::optional<Socks5Server> s) {
    CONFIG2().write([&](Config2& c) { c.socks = std::move(s); });
  }
  static void defaults(const char* url, const char* user, const char* password) {
    put(DEFAULT_SETTINGS, "proxy-url", url);
    put(DEFAULT_SETTINGS, "proxy-username", user);
    put(DEFAULT_SETTINGS, "proxy-password", password);
  }
};

const Socks5Server kProxy{"socks5://127.0.0.1:1080", "user", "pass"};

TEST_F(SocksTest, SettingFromAMapNeedsOnlyTheUrl) {
  EXPECT_EQ(socks_from_options({}), std::nullopt);
  EXPECT_EQ(socks_from_options({{"proxy-username", "u"}, {"proxy-password", "p"}}), std::nullopt);
  // An empty URL still counts as a setting, because only the presence of the key is tested.
  EXPECT_EQ(socks_from_options({{"proxy-url", ""}}), (Socks5Server{"", "", ""}));
  EXPECT_EQ(socks_from_options({{"proxy-url", "h:1"}, {"proxy-password", "p"}}),
            (Socks5Server{"h:1", "", "p"}));
}

TEST_F(SocksTest, ForcedOverStoredOverDefault) {
  EXPECT_EQ(get_socks(), std::nullopt);
  defaults("http://default:3128", "", "");
  EXPECT_EQ(get_socks()->proxy, "http://default:3128");
  store_directly(kProxy);
  EXPECT_EQ(get_socks(), kProxy);
  // Forced credentials without a forced URL change nothing.
  put(OVERWRITE_SETTINGS, "proxy-username", "forced-user");
  EXPECT_EQ(get_socks(), kProxy);
  put(OVERWRITE_SETTINGS, "proxy-url", "");
  // The forced layer now replaces the stored proxy as a whole: its password is empty, not the
  // stored "pass".
  EXPECT_EQ(get_socks(), (Socks5Server{"", "forced-user", ""}));
}

TEST_F(SocksTest, ForcedProxyIsNeverStored) {
  put(OVERWRITE_SETTINGS, "proxy-url", "");
  // The call succeeds although it stores nothing, so a caller cannot tell from the result that the
  // proxy is forced.
  EXPECT_FALSE(saves(path(), [] { ASSERT_TRUE(set_socks(kProxy)); }));
  EXPECT_FALSE(saves(path(), [] { ASSERT_TRUE(set_socks(std::nullopt)); }));
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(SocksTest, StoredSettingIsReplacedOrClearedOnlyWhenItDiffers) {
  EXPECT_FALSE(saves(path(), [] { ASSERT_TRUE(set_socks(std::nullopt)); }));
  EXPECT_TRUE(saves(path(), [] { ASSERT_TRUE(set_socks(kProxy)); }));
  EXPECT_FALSE(saves(path(), [] { ASSERT_TRUE(set_socks(kProxy)); }));
  Socks5Server other = kProxy;
  // One differing field is enough, since the records are compared as a whole.
  other.password = "changed";
  EXPECT_TRUE(saves(path(), [&] { ASSERT_TRUE(set_socks(other)); }));
  EXPECT_EQ(stored(), other);
  defaults("http://default:3128", "", "");
  // Clearing removes the stored record even though a default exists, and the default then takes
  // effect.
  EXPECT_TRUE(saves(path(), [] { ASSERT_TRUE(set_socks(std::nullopt)); }));
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_EQ(get_socks(), (Socks5Server{"http://default:3128", "", ""}));
}

TEST_F(SocksTest, SettingThatTheDefaultsGiveIsNotStored) {
  defaults("http://d:3128", "du", "dp");
  EXPECT_FALSE(saves(path(), [] { ASSERT_TRUE(set_socks(Socks5Server{"http://d:3128", "du", "dp"})); }));
  EXPECT_EQ(stored(), std::nullopt);
  for (const Socks5Server& s : {Socks5Server{"http://x:1", "du", "dp"},
                                Socks5Server{"http://d:3128", "x", "dp"},
                                Socks5Server{"http://d:3128", "du", "x"}}) {
    // Each case needs an empty stored layer. Otherwise set_socks would compare with the record of
    // the previous case and not consult the defaults.
    store_directly(std::nullopt);
    EXPECT_TRUE(saves(path(), [&] { ASSERT_TRUE(set_socks(s)); })) << s.proxy << s.username;
    EXPECT_EQ(stored(), s);
  }
}

// The default map has no credential keys here, and an absent key does not match an empty value.
// The setting is therefore stored, although get_socks would give the same proxy without it.
TEST_F(SocksTest, DefaultUrlAloneDoesNotCoverEmptyCredentials) {
  put(DEFAULT_SETTINGS, "proxy-url", "http://d:3128");
  EXPECT_TRUE(saves(path(), [] { ASSERT_TRUE(set_socks(Socks5Server{"http://d:3128", "", ""})); }));
  EXPECT_EQ(stored(), (Socks5Server{"http://d:3128", "", ""}));
}

TEST_F(SocksTest, FailedSaveIsReportedAndTheSettingLeftAsItWas) {
  store_directly(kProxy);
  // From here on saving fails, so set_socks has to report the error and keep kProxy in memory.
  block_saves();
  const Socks5Server next{"socks5://127.0.0.1:1081", "user", "pass"};
  auto r = set_socks(next);
  ASSERT_FALSE(r);
  EXPECT_EQ(get_socks(), kProxy);
  // The byte 0xFF occurs in no valid UTF-8 text, and a password made of it must not replace the
  // stored proxy either.
  EXPECT_FALSE(set_socks(Socks5Server{"h:1", "", "\xff"}));
  EXPECT_EQ(get_socks(), kProxy);
}

}  // namespace
}  // namespace qmz_common::config
