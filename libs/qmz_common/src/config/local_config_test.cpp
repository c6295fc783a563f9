/*
 * Exercises the local settings from end to end: the exact TOML text, loading of good and broken
 * files, the layered look-up, and when a change reaches the disk. The tests prepare the file, the
 * settings maps or LOCAL_CONFIG, call the public functions, then compare memory, file text and log
 * lines. LOCAL_CONFIG is loaded once per process, so a test that wants its own file seen there
 * calls reload first.
 */
#include "libs/qmz_common/src/config/local_config.h"

#include <gtest/gtest.h>

#include "build_settings.h"
#include "libs/qmz_common/src/config/config_test_support.h"

namespace qmz_common::config {
namespace {

class LocalConfigTest : public testing::ConfigStoreTest {
 protected:
  std::filesystem::path path() const { return config_file_path("_local"); }
  // A fresh load, as the first use in a process makes it.
  void reload() const { LOCAL_CONFIG().set(load_local_config()); }
};

TEST_F(LocalConfigTest, ExactFileLayout) {
  LocalConfig c;
  c.remote_id = "123456789";
  c.kb_layout_type = "ISO";
  c.size = {1, -2, 300, 2147483647};
  c.fav = {"a", "it's"};
  // Chosen to show the quoting rules: a key with a space is quoted, a value with a line feed falls
  // back to an escaped string, and the keys come out sorted although the map has no order.
  c.options = {{"zz", "1"}, {"lang", ""}, {"key with space", "a\nb"}};
  c.ui_flutter = {{"wm_Main", "{\"width\":1}"}};
  EXPECT_EQ(c.to_toml(),
            "remote_id = '123456789'\n"
            "kb_layout_type = 'ISO'\n"
            "size = [\n    1,\n    -2,\n    300,\n    2147483647,\n]\n"
            "fav = [\n    'a',\n    \"it's\",\n]\n"
            "\n[options]\n"
            "\"key with space\" = \"a\\nb\"\n"
            "lang = ''\n"
            "zz = '1'\n"
            "\n[ui_flutter]\n"
            "wm_Main = '{\"width\":1}'\n");
  EXPECT_EQ(LocalConfig{}.to_toml(),
            "remote_id = ''\nkb_layout_type = ''\nsize = [\n    0,\n    0,\n    0,\n    0,\n]\n"
            "fav = []\n\n[options]\n\n[ui_flutter]\n");
}

TEST_F(LocalConfigTest, WhatIsWrittenLoadsBackEqual) {
  LocalConfig c;
  c.remote_id = "quote ' and \" and \\ and \x01 and \x7f";
  // The smallest 32-bit value is written as a subtraction because 2147483648 does not fit an int.
  c.size = {-2147483647 - 1, 0, 0, 7};
  c.fav = {"", "'''", "\t"};
  c.options = {{"", "empty key"}, {"k'", "v"}, {"\xc3\xa9", "\xe2\x82\xac"}};
  c.ui_flutter = {{"x", "'"}};
  write_file(path(), c.to_toml());
  EXPECT_EQ(load_local_config(), c);
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(LocalConfigTest, NoFileGivesTheMapsOnlyAndCreatesNothing) {
  put(DEFAULT_LOCAL_SETTINGS, "theme", "dark");
  put(OVERWRITE_LOCAL_SETTINGS, "lang", "fr");
  reload();
  EXPECT_EQ(get_local_option("theme"), "dark");
  EXPECT_EQ(get_local_option("lang"), "fr");
  EXPECT_EQ(get_local_option("unknown"), "");
  EXPECT_TRUE(log_lines().empty());
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(LocalConfigTest, UnreadableFilesGiveDefaultsWithTheirReason) {
  std::string deep_key = "x";
  // A dotted key of 1,000,001 parts asks for tables nested that deep; the load must end in an
  // ordinary error instead of exhausting the stack.
  for (int i = 0; i < 1000000; ++i) deep_key += ".x";
  struct Case {
    std::string text;
    const char* reason;
  } cases[] = {
      {deep_key + " = 1\n", "Bad TOML data"},
      {"[" + deep_key + "]\n", "Bad TOML data"},
      {"size = [1, 2, 3]\n", "Bad TOML data"},
      {"size = [1, 2, 3, 2147483648]\n", "Bad TOML data"},
      {"size = [1, 2, 3, 'x']\n", "Bad TOML data"},
      {"fav = [1]\n", "Bad TOML data"},
      {"[options]\na = 1\n", "Bad TOML data"},
      {"[ui_flutter.sub]\na = 'b'\n", "Bad TOML data"},
      {"remote_id = 'a'\nremote_id = 'b'\n", "Bad TOML data"},
      {"remote_id = \n", "Bad TOML data"},
      {"remote_id = '\xff'\n", "Failed to read configuration file"},
  };
  for (const auto& c : cases) {
    // The valid first line would leave kb_layout_type at "x" if a failed load kept what it had
    // read before the error; the result must equal plain defaults.
    write_file(path(), "kb_layout_type = 'x'\n" + c.text);
    clear_log();
    EXPECT_EQ(load_local_config(), LocalConfig{}) << c.text.substr(0, 40);
    EXPECT_EQ(log_lines(), std::vector<std::string>{fmt::format(
                               "ERROR qmz_common::config Failed to load config '{}': {}",
                               path().string(), c.reason)})
        << c.text.substr(0, 40);
  }
  // A directory where the file should be opens but cannot be read.
  std::filesystem::remove(path());
  std::filesystem::create_directory(path());
  clear_log();
  EXPECT_EQ(load_local_config(), LocalConfig{});
  ASSERT_EQ(log_lines().size(), 1u);
  EXPECT_TRUE(log_lines()[0].ends_with("Failed to read configuration file"));
}

TEST_F(LocalConfigTest, ExtraKeysAreDroppedAndAllFieldsWrittenOnSave) {
  // The file starts with a UTF-8 byte order mark, which the load must accept. The literal is split
  // there because the e of "extra" is a hex digit and would otherwise join the \xBF escape.
  write_file(path(), "\xEF\xBB\xBF" "extra = 5\nfav = ['x']\n[options]\na = 'b'\n");
  reload();
  EXPECT_EQ(LOCAL_CONFIG().get().size, (std::array<std::int32_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(get_local_option("a"), "b");
  ASSERT_TRUE(set_local_option("c", "d"));
  const std::string text = read_file(path());
  EXPECT_EQ(text.find("extra"), std::string::npos);
  LocalConfig want;
  want.fav = {"x"};
  want.options = {{"a", "b"}, {"c", "d"}};
  EXPECT_EQ(text, want.to_toml());
}

TEST_F(LocalConfigTest, StoringRule) {
  put(DEFAULT_LOCAL_SETTINGS, "theme", "dark");
  put(OVERWRITE_LOCAL_SETTINGS, "forced", "F");
  // Written straight into the record, because set_local_option would not store a forced key.
  LOCAL_CONFIG().write([](LocalConfig& c) { c.options = {{"theme", "light"}, {"forced", "x"}}; });

  // The default value and a forced key both remove what is stored, saving once.
  EXPECT_TRUE(saves(path(), [] { ASSERT_TRUE(set_local_option("theme", "dark")); }));
  EXPECT_EQ(get_local_option("theme"), "dark");
  // "x" is still stored, so this call removes it and saves; the next finds nothing to remove.
  EXPECT_TRUE(saves(path(), [] { ASSERT_TRUE(set_local_option("forced", "y")); }));
  EXPECT_FALSE(saves(path(), [] { ASSERT_TRUE(set_local_option("forced", "y")); }));
  EXPECT_EQ(get_local_option("forced"), "F");
  EXPECT_TRUE(LOCAL_CONFIG().get().options.empty());

  // The same value again does not touch the file; the empty value removes the key.
  EXPECT_TRUE(saves(path(), [] { ASSERT_TRUE(set_local_option("k", "v")); }));
  EXPECT_FALSE(saves(path(), [] { ASSERT_TRUE(set_local_option("k", "v")); }));
  EXPECT_TRUE(saves(path(), [] { ASSERT_TRUE(set_local_option("k", "")); }));
  EXPECT_FALSE(saves(path(), [] { ASSERT_TRUE(set_local_option("k", "")); }));
  EXPECT_FALSE(LOCAL_CONFIG().get().options.contains("k"));
}

// The default "de" tells the two outcomes apart: a removed key would read "de", a stored empty
// value reads "". The second call changes nothing yet must save, and the reload proves that the
// empty value survives the file.
TEST_F(LocalConfigTest, LangDefaultStoresAnEmptyValueAndAlwaysSaves) {
  put(DEFAULT_LOCAL_SETTINGS, "lang", "de");
  EXPECT_TRUE(saves(path(), [] { ASSERT_TRUE(set_local_option("lang", "default")); }));
  EXPECT_TRUE(saves(path(), [] { ASSERT_TRUE(set_local_option("lang", "default")); }));
  EXPECT_EQ(LOCAL_CONFIG().get().options.at("lang"), "");
  EXPECT_EQ(get_local_option("lang"), "");
  reload();
  EXPECT_EQ(get_local_option("lang"), "");
}

TEST_F(LocalConfigTest, FixedDefaults) {
  LOCAL_CONFIG().write([](LocalConfig& c) { c.options = {{"lang", "br"}}; });
  EXPECT_EQ(get_local_option_with_defaults("lang"), "pt-br");
  EXPECT_EQ(get_local_option("lang"), "br");
  ASSERT_TRUE(set_local_option("lang", "pt"));
  EXPECT_EQ(get_local_option_from_ipc("lang"), "pt-br");

  const std::string public_server = std::string("rs.") + build_settings::kPublicRendezvousDomain;
  // Each key starts unset, so it reads "N" with a custom server and "" with a public one; once "Y"
  // is stored, neither server changes the answer.
  for (const char* key : {"enable-webrtc", "enable-udp-punch", "enable-ipv6-punch"}) {
    put(OVERWRITE_SETTINGS, "custom-rendezvous-server", "rs.custom.example");
    EXPECT_EQ(get_local_option_with_defaults(key), "N") << key;
    put(OVERWRITE_SETTINGS, "custom-rendezvous-server", public_server);
    EXPECT_EQ(get_local_option_with_defaults(key), "") << key;
    ASSERT_TRUE(set_local_option_from_ipc(key, "Y"));
    EXPECT_EQ(get_local_option_with_defaults(key), "Y") << key;
    put(OVERWRITE_SETTINGS, "custom-rendezvous-server", "rs.custom.example");
    EXPECT_EQ(get_local_option_with_defaults(key), "Y") << key;
  }
}

TEST_F(LocalConfigTest, FileChangedBehindTheProcessIsNotSeenAndIsOverwritten) {
  ASSERT_TRUE(set_local_option("mine", "1"));
  write_file(path(), "[options]\ntheirs = '2'\n");
  EXPECT_EQ(get_local_option("theirs"), "");
  // The value must differ from "1": setting "1" again would change nothing and save nothing.
  ASSERT_TRUE(set_local_option("mine", "3"));
  LocalConfig want;
  want.options = {{"mine", "3"}};
  EXPECT_EQ(read_file(path()), want.to_toml());
}

TEST_F(LocalConfigTest, FailedSaveIsReportedAndLeavesMemoryAsTheFileIs) {
  block_saves();
  auto r = set_local_option("k", "v");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to create directory");
  EXPECT_EQ(get_local_option("k"), "");
  EXPECT_EQ(log_lines(),
            std::vector<std::string>{
                "ERROR qmz_common::config Failed to store _local config: Failed to create directory"});
  // Clears what blocks the saves. The next file holds k2 alone, which shows that the k of the
  // failed save did not stay in memory to be saved later.
  std::filesystem::remove(home_ / "Library");
  ASSERT_TRUE(set_local_option("k2", "v2"));
  EXPECT_EQ(load_local_config().options,
            (std::unordered_map<std::string, std::string>{{"k2", "v2"}}));
}

TEST_F(LocalConfigTest, TextThatIsNotUtf8IsRefusedBeforeAnyChange) {
  // 0xFF occurs nowhere in UTF-8, and the C0 AF below is an overlong form of "/", which is not
  // valid either.
  EXPECT_FALSE(set_local_option("k", "\xff"));
  EXPECT_FALSE(set_local_option("\xc0\xaf", "v"));
  EXPECT_TRUE(LOCAL_CONFIG().get().options.empty());
  EXPECT_FALSE(std::filesystem::exists(path()));
}

}  // namespace
}  // namespace qmz_common::config
