/*
 * Checks the option layers, what the setters store, when they save, and that reading keeps working
 * while another thread writes. The tests fill the forced and default maps with put and the stored
 * map with store_directly, then go through the public functions. The saves helper tells whether a
 * call wrote the Config2 file, which separates a real change from one that left the stored map as
 * it was.
 */
#include "libs/qmz_common/src/config/options.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "libs/qmz_common/src/config/config_test_support.h"
#include "libs/qmz_common/src/config/socks.h"

namespace qmz_common::config {
namespace {

class OptionsTest : public testing::ConfigStoreTest {
 protected:
  std::filesystem::path path() const { return config_file_path("2"); }
  // Puts the map into CONFIG2 in memory only, with no filter and no save, so a test can begin with
  // states the setters would not produce.
  static void store_directly(OptionMap options) {
    CONFIG2().write([&](Config2& c) { c.options = std::move(options); });
  }
  static OptionMap stored() { return CONFIG2().get().options; }
};

TEST_F(OptionsTest, LayersForcedOverStoredOverDefault) {
  put(OVERWRITE_SETTINGS, "f", "forced");
  // An empty forced value is still a hit and must hide both the stored and the default one.
  put(OVERWRITE_SETTINGS, "f-empty", "");
  put(DEFAULT_SETTINGS, "f", "default");
  put(DEFAULT_SETTINGS, "s", "default");
  put(DEFAULT_SETTINGS, "d", "default");
  put(DEFAULT_SETTINGS, "f-empty", "default");
  // A whole-record replacement may bring forced keys into the stored map.
  store_directly({{"f", "stored"}, {"s", "stored"}, {"f-empty", "stored"}, {"e", ""}});
  struct Case {
    const char* key;
    const char* value;
  } cases[] = {
      {"f", "forced"}, {"f-empty", ""}, {"s", "stored"}, {"d", "default"},
      {"e", ""},       {"none", ""},    {"api-server", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(get_option(c.key), c.value) << c.key;

  const OptionMap all = get_options();
  EXPECT_EQ(all.at("f"), "forced");
  EXPECT_EQ(all.at("f-empty"), "");
  EXPECT_EQ(all.at("s"), "stored");
  EXPECT_EQ(all.at("d"), "default");
  EXPECT_EQ(all.at("e"), "");
  // A key that no layer holds is missing here, though get_option reads it as "".
  EXPECT_FALSE(all.contains("none"));
}

TEST_F(OptionsTest, ForcedKeysAndDefaultValuesAreNotStored) {
  put(DEFAULT_SETTINGS, "theme", "dark");
  store_directly({{"custom-rendezvous-server", "old"}, {"theme", "light"}});
  const std::string forced = get_option("custom-rendezvous-server");

  // The first call finds "old" and removes it, which saves; the second finds nothing left. Neither
  // new value is stored, as the key is forced.
  EXPECT_TRUE(saves(path(), [] { ASSERT_TRUE(set_option("custom-rendezvous-server", "new")); }));
  EXPECT_FALSE(saves(path(), [] { ASSERT_TRUE(set_option("custom-rendezvous-server", "x")); }));
  EXPECT_EQ(get_option("custom-rendezvous-server"), forced);

  EXPECT_TRUE(saves(path(), [] { ASSERT_TRUE(set_option("theme", "dark")); }));
  EXPECT_FALSE(saves(path(), [] { ASSERT_TRUE(set_option("theme", "dark")); }));
  EXPECT_EQ(get_option("theme"), "dark");
  EXPECT_TRUE(stored().empty());
}

TEST_F(OptionsTest, SetOptionStoresReplacesAndRemoves) {
  EXPECT_FALSE(saves(path(), [] { ASSERT_TRUE(set_option("k", "")); }));
  EXPECT_TRUE(saves(path(), [] { ASSERT_TRUE(set_option("k", "1")); }));
  EXPECT_FALSE(saves(path(), [] { ASSERT_TRUE(set_option("k", "1")); }));
  EXPECT_TRUE(saves(path(), [] { ASSERT_TRUE(set_option("k", "2")); }));
  EXPECT_EQ(stored(), (OptionMap{{"k", "2"}}));
  EXPECT_TRUE(saves(path(), [] { ASSERT_TRUE(set_option("k", "")); }));
  EXPECT_TRUE(stored().empty());
}

TEST_F(OptionsTest, SetOptionsStoresTheStorablePartOnce) {
  put(DEFAULT_SETTINGS, "theme", "dark");
  put(DEFAULT_SETTINGS, "lang", "de");
  store_directly({{"a", "1"}});
  // Filtered, this is {a: 1}, which is already stored: theme equals its default and "key" is
  // forced.
  const OptionMap same{{"a", "1"}, {"theme", "dark"}, {"key", "forced keys are dropped"}};
  EXPECT_FALSE(saves(path(), [&] { ASSERT_TRUE(set_options(same)); }));

  OptionMap more = same;
  more["lang"] = "";  // an empty value is stored and hides the default
  EXPECT_TRUE(saves(path(), [&] { ASSERT_TRUE(set_options(more)); }));
  EXPECT_EQ(stored(), (OptionMap{{"a", "1"}, {"lang", ""}}));
  EXPECT_EQ(get_option("lang"), "");
  EXPECT_FALSE(saves(path(), [&] { ASSERT_TRUE(set_options(more)); }));
}

TEST_F(OptionsTest, FailedSaveIsReportedAndLeavesMemoryAsTheFileIs) {
  block_saves();
  for (auto r : {set_option("k", "v"), set_options({{"k", "v"}, {"k2", "w"}})}) {
    ASSERT_FALSE(r);
    // The save reads the file first, for its trust fields.
    EXPECT_EQ(r.error().message(),
              "Failed to read config2; skipping save: Failed to load configuration file");
  }
  EXPECT_EQ(get_option("k"), "");
  EXPECT_EQ(get_option("k2"), "");
  std::filesystem::remove(home_ / "Library");
  ASSERT_TRUE(set_option("k3", "x"));
  EXPECT_EQ(stored(), (OptionMap{{"k3", "x"}}));
  // k2 came only from the failed set_options, so it must not turn up in a later save.
  EXPECT_EQ(read_file(path()).find("k2"), std::string::npos);
}

// The file is read once; the next save writes the record in memory over it (the
// trust fields excepted, which the save keeps from the file).
TEST_F(OptionsTest, FileChangedBehindTheProcessIsNotSeenAndIsOverwritten) {
  ASSERT_TRUE(set_option("mine", "1"));
  write_file(path(), "trusted_devices = 'theirs'\n[options]\ntheirs = '2'\n");
  EXPECT_EQ(get_option("theirs"), "");
  // A different value is needed, since only a change to the stored map leads to a save.
  ASSERT_TRUE(set_option("mine", "3"));
  auto disk = load_toml_file<Config2>(path());
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->options, (OptionMap{{"mine", "3"}}));
  EXPECT_EQ(disk->trusted_devices, "theirs");
}

TEST_F(OptionsTest, TextThatIsNotUtf8IsRefusedBeforeAnyChange) {
  EXPECT_EQ(set_option("k", "\xff").error().kind(), ErrorKind::InvalidInput);
  // ED A0 80 encodes a surrogate, which UTF-8 forbids; the C3 below starts a two-byte sequence
  // that has no second byte, and it keeps the valid "a" from being stored too.
  EXPECT_FALSE(set_option("\xed\xa0\x80", "v"));
  EXPECT_FALSE(set_options({{"a", "1"}, {"b", "\xc3"}}));
  EXPECT_TRUE(stored().empty());
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(OptionsTest, DirectUdpAllowed) {
  struct Case {
    const char* websocket;
    bool forced_proxy;
    bool allowed;
  } cases[] = {
      {"", false, true}, {"y", false, true}, {"N", false, true},
      {"Y", false, false}, {"", true, false},
  };
  for (const auto& c : cases) {
    // proxy-url is erased first so that one case does not leak into the next; forced to "", it
    // still counts as a configured proxy.
    OVERWRITE_SETTINGS().write([&](SettingsMap& m) {
      m.erase("proxy-url");
      if (c.forced_proxy) m["proxy-url"] = "";
    });
    store_directly({{"allow-websocket", c.websocket}});
    EXPECT_EQ(direct_udp_allowed(), c.allowed) << c.websocket << c.forced_proxy;
  }
  // With the forced proxy gone, a stored Socks5Server alone must also rule out direct UDP.
  OVERWRITE_SETTINGS().write([](SettingsMap& m) { m.erase("proxy-url"); });
  CONFIG2().write([](Config2& c) { c.socks = Socks5Server{"socks5://p:1", "", ""}; });
  store_directly({});
  EXPECT_FALSE(direct_udp_allowed());
}

// Readers of every kind run while one thread keeps changing options.
TEST_F(OptionsTest, ManyReadersWhileOneWrites) {
  put(DEFAULT_SETTINGS, "k", "default");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const std::string v = get_option("k");
        // These are the three values k can have: its default while removed, or "a" or "b" while
        // stored.
        if (v != "default" && v != "a" && v != "b") ++bad;
        const OptionMap all = get_options();
        // The call to at would throw for an absent key, so this also requires api-server in every
        // result.
        if (all.at("api-server") != "") ++bad;
        (void)get_socks();
        (void)direct_udp_allowed();
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    // The rounds cycle through "a", "b" and "default"; the last equals the default and so removes
    // the key.
    ASSERT_TRUE(set_option("k", i % 3 == 0 ? "a" : i % 3 == 1 ? "b" : "default"));
    // n differs in each round, so each call is a real change that saves; the last round leaves
    // "19".
    ASSERT_TRUE(set_options({{"k", "a"}, {"n", std::to_string(i)}}));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(get_option("n"), "19");
}

}  // namespace
}  // namespace qmz_common::config
