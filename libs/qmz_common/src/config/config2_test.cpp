/*
 * Runs the saved and in-memory forms of the Config2 record against real files under a temporary
 * home. Cases put text on disk directly, go through the setters, then compare three things: the
 * file parsed again, the record in CONFIG2 and the captured log lines. CONFIG2 is shared by the
 * whole process, so the fixture resets it around each case, and its set() and write() change
 * memory without saving. Plain write() leaves memory unaware of the new file, while
 * write_at_start() also reloads the record from it.
 */
#include "libs/qmz_common/src/config/config2.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "libs/qmz_common/src/config/app_name.h"
#include "libs/qmz_common/src/config/paths.h"
#include "libs/qmz_common/src/config/test_support.h"
#include "libs/qmz_common/src/log/log.h"
#include "libs/qmz_common/src/password_security/password_security.h"

namespace qmz_common::config {
namespace {

namespace fs = std::filesystem;

// A temporary HOME. CONFIG2 is loaded once per process, at first use: each case starts
// with the record an empty HOME gives, and a case about the file found at start loads
// the record from it as that first use does.
class Config2Test : public testing::TempHome {
 protected:
  // The temporary home must be in place before CONFIG2() and config_file_path are called, because
  // the first CONFIG2() call of the process loads a file. The directory is created here so that
  // cases can write the file themselves without a save first.
  void SetUp() override {
    TempHome::SetUp();
    CONFIG2().set(Config2{});
    path = config_file_path("2");
    fs::create_directories(path.parent_path());
  }
  void TearDown() override {
    CONFIG2().set(Config2{});
    TempHome::TearDown();
  }
  void write(std::string_view text) { std::ofstream(path, std::ios::binary) << text; }
  // The file as the process finds it at start, and the record loaded from it.
  void write_at_start(std::string_view text) {
    // Calling init_config2 directly repeats the load that CONFIG2 does just once. The load may
    // also rewrite the file, for example to encrypt a plain PIN, so the text on disk afterwards
    // can differ from the argument.
    write(text);
    CONFIG2().set(init_config2());
  }
  std::string read() {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  toml::table table() {
    // Text that does not parse is reported as a failure and gives an empty table, so later lookups
    // fall back to their defaults instead of reading an error as a table.
    auto t = toml::parse(read());
    EXPECT_TRUE(t) << read();
    return t ? std::move(t).table() : toml::table{};
  }
  // Both conditions must hold for the same line: the level at its start and the text anywhere in
  // it.
  bool logged(std::string_view level, std::string_view text) {
    for (const auto& l : sink_->lines())
      if (l.starts_with(level) && l.find(text) != std::string::npos) return true;
    return false;
  }

  fs::path path;
};

TEST_F(Config2Test, FileLayoutAndRoundTrip) {
  Config2 c;
  c.rendezvous_server = "rs.example:21116";
  c.nat_type = 1;
  c.serial = 7;
  c.unlock_pin = "1234";
  c.trusted_devices = "legacy";
  c.trusted_devices_v2 = TomlValue::string("");
  c.socks = Socks5Server{"socks5://h:1080", "u", "p"};
  c.options = {{"a", "1"}};
  const std::string text = c.to_toml();
  EXPECT_EQ(text.find("rendezvous_server"), 0u);
  // A missing key gives npos, the largest position, so it fails a comparison only on the left
  // side. The equality check after the round trip covers keys that stand only on the right.
  const auto pos = [&](std::string_view k) { return text.find(k); };
  EXPECT_LT(pos("nat_type"), pos("serial"));
  // The " =" is needed because "trusted_devices" alone is also the start of "trusted_devices_v2".
  EXPECT_LT(pos("unlock_pin"), pos("trusted_devices ="));
  EXPECT_LT(pos("trusted_devices ="), pos("trusted_devices_v2"));
  // Plain keys have to precede the tables: in TOML a key written after [socks] would belong to
  // that table.
  EXPECT_LT(pos("trusted_devices_v2"), pos("[socks]"));
  EXPECT_LT(pos("[socks]"), pos("[options]"));
  auto parsed = toml::parse(text);
  ASSERT_TRUE(parsed);
  auto back = Config2::from_toml(parsed.table());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);

  Config2 empty;
  const std::string bare = empty.to_toml();
  // This one search rules out both trust keys, since the longer name contains the shorter one. The
  // options table, in contrast, is written even when it has no entries.
  EXPECT_EQ(bare.find("trusted_devices"), std::string::npos);
  EXPECT_EQ(bare.find("[socks]"), std::string::npos);
  EXPECT_NE(bare.find("[options]"), std::string::npos);
}

TEST_F(Config2Test, WrongTypesFailTheWholeLoad) {
  // Each text has one bad field, and that alone must fail the load instead of leaving the field at
  // its default. 4294967296 is 2^32, which does not fit the 32-bit serial and would become 0 if it
  // were cut down.
  for (const char* bad : {"nat_type = \"1\"", "serial = 4294967296", "unlock_pin = 5",
                          "options = { a = 1 }", "options = \"x\"", "socks = \"p\"",
                          "trusted_devices = []"}) {
    auto t = toml::parse(bad);
    ASSERT_TRUE(t) << bad;
    EXPECT_FALSE(Config2::from_toml(t.table())) << bad;
  }
  // trusted_devices_v2 may have any type at load, so a wrong one is kept for later checks and does
  // not cost the rest of the record. Unknown keys are ignored.
  auto ok = toml::parse("trusted_devices_v2 = 5\nunknown = 1\n");
  auto c = Config2::from_toml(ok.table());
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->trusted_devices_v2->is_string());
}

TEST_F(Config2Test, PlainPinIsEncryptedAtFirstLoad) {
  write_at_start("unlock_pin = \"4321\"\n[socks]\nproxy = \"p\"\nusername = \"u\"\npassword = \"secret\"\n");
  EXPECT_EQ(CONFIG2().get().unlock_pin, "4321");
  EXPECT_EQ(CONFIG2().get().socks->password, "secret");
  const toml::table t = table();
  // The prefix shows that the load rewrote the file: the plain "4321" does not begin with "00".
  const std::string stored_pin = t["unlock_pin"].value_or(std::string());
  EXPECT_TRUE(stored_pin.starts_with("00")) << stored_pin;
  EXPECT_EQ(decrypt_str_or_original(stored_pin, "00").value, "4321");
  EXPECT_TRUE(t["socks"]["password"].value_or(std::string()).starts_with("00"));
  // Searching the whole text, not just the password key, also finds a plain copy left elsewhere in
  // the file.
  EXPECT_EQ(read().find("secret"), std::string::npos);
}

TEST_F(Config2Test, BadFilesGiveDefaultsAndSavesDropTrustOnlyWhenUnreadable) {
  // The wrong type of nat_type discards the whole record, so the valid trusted_devices beside it
  // is not loaded either.
  write_at_start("nat_type = \"x\"\ntrusted_devices = \"keep?\"\n");
  EXPECT_EQ(CONFIG2().get(), Config2{});
  EXPECT_TRUE(logged("ERROR", fmt::format("Failed to load config '{}': Bad TOML data", path.string())));
  // The save reads the file again for its trust fields. As the content is invalid there are none
  // to carry over, and the save goes on with a warning and replaces the file.
  ASSERT_TRUE(set_nat_type(2));
  EXPECT_TRUE(logged("WARN", "Invalid configuration file; saving settings without trust credentials"));
  EXPECT_EQ(table()["nat_type"].value_or(0), 2);
}

TEST_F(Config2Test, NonUtf8FileAtStartAndAtSave) {
  // The byte 0xff cannot occur in UTF-8, so this fails while reading, before any TOML parsing, and
  // logs a different error from a wrong type. At save time both kinds end in the same warning.
  write_at_start("rendezvous_server = \"\xff\"\n");
  EXPECT_EQ(CONFIG2().get(), Config2{});
  EXPECT_TRUE(logged("ERROR", "Failed to read configuration file"));
  ASSERT_TRUE(set_nat_type(1));
  EXPECT_TRUE(logged("WARN", "Invalid configuration file; saving settings without trust credentials"));
}

TEST_F(Config2Test, SaveKeepsTheTrustFieldsOnDisk) {
  write_at_start("trusted_devices = \"legacy-on-disk\"\ntrusted_devices_v2 = \"grants-on-disk\"\n");
  Config2 incoming = CONFIG2().get();
  // Memory and disk get different trust values so that the saved file shows which side they came
  // from.
  incoming.trusted_devices = "from-memory";
  incoming.trusted_devices_v2 = TomlValue::string("memory-grants");
  incoming.serial = 9;
  auto replaced = set_config2(incoming);
  ASSERT_TRUE(replaced && *replaced);
  const toml::table t = table();
  EXPECT_EQ(t["trusted_devices"].value_or(std::string()), "legacy-on-disk");
  EXPECT_EQ(t["trusted_devices_v2"].value_or(std::string()), "grants-on-disk");
  EXPECT_EQ(t["serial"].value_or(0), 9);
  EXPECT_EQ(CONFIG2().get().trusted_devices, "from-memory");  // memory took the record

  const std::string before = read();
  // Equality is judged against memory, not the file: the trust fields on disk still differ from
  // this record, yet nothing is written.
  auto same = set_config2(incoming);
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  EXPECT_EQ(read(), before);
}

// A save remembers what it wrote; what follows must still see every change made to the
// file from outside, however small.
TEST_F(Config2Test, ReadersAfterASaveSeeTheFileAsItIsNow) {
  Config2 incoming;
  incoming.serial = 5;
  incoming.unlock_pin = "2468";
  incoming.options = {{"2fa", "on"}, {"other", "x"}};
  ASSERT_TRUE(set_config2(incoming));
  // Only "2fa" is among kCrossCheckedOptions, so "other" is stored in the file but left out of the
  // result.
  auto checked = load_cross_checked_file_options();
  ASSERT_TRUE(checked);
  EXPECT_EQ(*checked, (std::unordered_map<std::string, std::string>{{"2fa", "on"}}));

  std::string text = read();
  // Both spellings take 10 characters, so a reader that compared only file sizes would still
  // answer "on".
  write(text.replace(text.find("2fa = \"on\""), 10, "2fa = \"of\""));  // same size
  text = read();
  // The trust keys go in front of the old text; appended after [options] they would be read as
  // options.
  write("trusted_devices = \"outside\"\ntrusted_devices_v2 = \"grants\"\n" + text);
  checked = load_cross_checked_file_options();
  ASSERT_TRUE(checked);
  EXPECT_EQ(*checked, (std::unordered_map<std::string, std::string>{{"2fa", "of"}}));
  ASSERT_TRUE(set_nat_type(3));  // keeps the trust fields the file now holds
  const toml::table t = table();
  EXPECT_EQ(t["trusted_devices"].value_or(std::string()), "outside");
  EXPECT_EQ(t["trusted_devices_v2"].value_or(std::string()), "grants");
  EXPECT_EQ(t["nat_type"].value_or(0), 3);
  auto grants = get_trusted_device_grants();
  ASSERT_TRUE(grants);
  EXPECT_EQ(*grants, (std::pair<std::string, std::string>{"grants", "outside"}));

  write(read() + "\n[more]\n");  // one byte more of valid TOML
  // An unknown table leaves the file valid, so the outside trust fields survive this save too.
  ASSERT_TRUE(set_nat_type(4));
  EXPECT_EQ(table()["trusted_devices"].value_or(std::string()), "outside");
  // The two trailing spaces keep the replacement at 11 characters. "other" is not a cross-checked
  // option, but its integer value still makes the options table invalid as a whole, and the next
  // save then drops the trust fields.
  write(read().replace(read().find("other = \"x\""), 11, "other = 1  "));
  EXPECT_EQ(load_cross_checked_file_options().error().kind(), ConfigFileErrorKind::Parse);
  ASSERT_TRUE(set_nat_type(5));
  EXPECT_TRUE(logged("WARN", "Invalid configuration file; saving settings without trust credentials"));
  EXPECT_FALSE(table().contains("trusted_devices"));
}

TEST_F(Config2Test, InvalidV2OnDiskIsDroppedAtSave) {
  write("trusted_devices = \"legacy\"\ntrusted_devices_v2 = 5\n");
  // Memory still holds the defaults here; the save itself meets the bad field in the file. Only
  // the V2 field is dropped, whereas a wrong type in another field costs both.
  ASSERT_TRUE(set_nat_type(1));
  EXPECT_TRUE(logged(
      "WARN", "Invalid trusted-device grants field; saving settings without V2 trust credentials"));
  const toml::table t = table();
  EXPECT_FALSE(t.contains("trusted_devices_v2"));
  EXPECT_EQ(t["trusted_devices"].value_or(std::string()), "legacy");
}

TEST_F(Config2Test, UnreadableFileSkipsTheSaveAndReportsIt) {
  (void)CONFIG2();  // loaded with no file
  fs::create_directory(path);  // a directory in place of the file: opens, cannot be read
  // A file that cannot be read is treated differently from one with invalid content: its trust
  // fields may still exist, so the save is refused rather than written without them.
  auto r = set_nat_type(2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to read config2; skipping save: Failed to read configuration file");
  EXPECT_TRUE(fs::is_directory(path));
}

TEST_F(Config2Test, FailedWriteIsReportedAndMemoryStaysAsItWas) {
  // A name so long that the temporary file beside it cannot be created.
  const std::string saved = app_name();
  // File systems commonly allow 255 bytes in a name, so 225 characters leave 30 for everything
  // added to it.
  APP_NAME().set(std::string(225, 'n'));
  (void)CONFIG2();
  auto r = set_nat_type(2);
  // The name is put back before the assertions, because a failing ASSERT leaves the function at
  // once.
  APP_NAME().set(saved);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to open configuration file");
  // The change reaches memory only after a successful save, so the default 0 is still there.
  EXPECT_EQ(get_nat_type(), 0);
  EXPECT_TRUE(logged("ERROR", "Failed to store 2 config: Failed to open configuration file"));
}

TEST_F(Config2Test, ARecordThatCannotBeSavedIsNotKept) {
  const std::string saved = app_name();
  APP_NAME().set(std::string(225, 'n'));
  Config2 incoming;
  incoming.serial = 42;
  auto r = set_config2(incoming);
  ASSERT_FALSE(r);
  EXPECT_EQ(CONFIG2().get().serial, 0);
  // The same record again is not mistaken for one already in place.
  EXPECT_FALSE(set_config2(incoming));
  APP_NAME().set(saved);
  // With the short name back the very same record counts as new and is saved, since neither failed
  // attempt put it in memory.
  auto ok = set_config2(incoming);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
}

TEST_F(Config2Test, BlockedDirectorySkipsTheSave) {
  (void)CONFIG2();
  fs::remove_all(path.parent_path());
  // With a plain file as its parent, the path fails to open in a way that does not count as a
  // missing file. The save is therefore skipped instead of starting from an empty one.
  std::ofstream(path.parent_path()) << "a file where the directory should be";
  auto r = set_nat_type(2);
  ASSERT_FALSE(r);
  EXPECT_TRUE(logged("ERROR", "Failed to read config2; skipping save: Failed to load configuration file"));
}

TEST_F(Config2Test, UnchangedSecretsKeepTheirCiphertext) {
  ASSERT_TRUE(set_unlock_pin("2468"));
  const std::string first = table()["unlock_pin"].value_or(std::string());
  // This save has nothing to do with the PIN, and the stored PIN text must come out byte for byte
  // the same.
  ASSERT_TRUE(set_nat_type(1));
  EXPECT_EQ(table()["unlock_pin"].value_or(std::string()), first);
  ASSERT_TRUE(set_unlock_pin(""));
  EXPECT_EQ(table()["unlock_pin"].value_or(std::string("x")), "");
}

TEST_F(Config2Test, SerialAndNatType) {
  // 4 is the first stored value returned as it is; 3, 0 and negative values all read as 3.
  struct {
    int stored, want;
  } cases[] = {{0, 3}, {3, 3}, {-7, 3}, {4, 4}, {100, 100}};
  for (const auto& c : cases) {
    // This changes memory only, which is why no file exists when the case ends.
    CONFIG2().write([&](Config2& r) { r.serial = c.stored; });
    EXPECT_EQ(get_serial(), c.want) << c.stored;
  }
  ASSERT_TRUE(set_nat_type(0));
  EXPECT_FALSE(fs::exists(path));  // equal value: nothing written
}

TEST_F(Config2Test, TrustedDeviceAccessors) {
  // A missing file is not an error here: it has no trust fields. The pair holds the V2 value
  // first, then the legacy one.
  auto none = get_trusted_device_grants();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (std::pair<std::string, std::string>{"", ""}));
  EXPECT_FALSE(*has_trusted_devices_v2());

  Config2 grants;
  grants.trusted_devices = "legacy";
  grants.trusted_devices_v2 = TomlValue::string("00abc");
  ASSERT_TRUE(set_trusted_device_grants(grants));
  EXPECT_EQ(*get_trusted_device_grants(), (std::pair<std::string, std::string>{"00abc", "legacy"}));
  EXPECT_TRUE(*has_trusted_devices_v2());
  // Besides writing the file, the setter brings the V2 field in memory into line with it.
  EXPECT_EQ(CONFIG2().get().trusted_devices_v2, grants.trusted_devices_v2);

  // Clearing removes both keys.
  ASSERT_TRUE(set_trusted_device_grants(Config2{}));
  EXPECT_FALSE(table().contains("trusted_devices"));
  EXPECT_FALSE(table().contains("trusted_devices_v2"));

  Config2 bad;
  // An integer is accepted by from_toml but refused here, so this setter cannot put a wrong type
  // into the file.
  bad.trusted_devices_v2 = TomlValue(toml::value<std::int64_t>(5));
  auto refused = set_trusted_device_grants(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Invalid trusted-device grants field");
}

TEST_F(Config2Test, TrustedDeviceAccessorsOnBadFiles) {
  write("trusted_devices_v2 = 7\n");
  auto g = get_trusted_device_grants();
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), "Invalid trusted-device grants field");
  // This accessor asks only whether the key is present, so the integer that
  // get_trusted_device_grants rejects still counts.
  EXPECT_TRUE(*has_trusted_devices_v2());
  Config2 fix;
  fix.trusted_devices_v2 = TomlValue::string("s");
  // A bad V2 field does not block its own replacement; the file only has to be valid TOML
  // otherwise.
  ASSERT_TRUE(set_trusted_device_grants(fix));
  EXPECT_EQ(table()["trusted_devices_v2"].value_or(std::string()), "s");

  write("this is = not = toml\n");
  // Unlike set_nat_type, which replaces an invalid file with a warning, the trust setter refuses
  // it and leaves the text as it was.
  for (const auto& e : {get_trusted_device_grants().error().message(),
                        has_trusted_devices_v2().error().message(),
                        set_trusted_device_grants(fix).error().message(),
                        read_config2_for_sync().error().message()})
    EXPECT_EQ(e, "Invalid configuration file");
  EXPECT_EQ(read(), "this is = not = toml\n");
}

TEST_F(Config2Test, ReadBackForSync) {
  write("trusted_devices = \"disk\"\n");
  CONFIG2().write([](Config2& c) {
    c.trusted_devices = "memory";
    c.nat_type = 2;
  });
  // The result joins two sources, trust fields from the file and the rest from memory, and changes
  // neither of them.
  auto r = read_config2_for_sync();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->trusted_devices, "disk");
  EXPECT_EQ(r->nat_type, 2);
  EXPECT_EQ(CONFIG2().get().trusted_devices, "memory");
  EXPECT_EQ(read(), "trusted_devices = \"disk\"\n");
}

TEST_F(Config2Test, ConcurrentSavesNeverLeaveAHalfFile) {
  std::vector<std::thread> threads;
  // Eight threads make 20 calls each with values that do not overlap, from 0 to 19 up to 700 to
  // 719, so the saves really compete.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 20; ++i) (void)set_nat_type(t * 100 + i);
    });
  for (int i = 0; i < 50; ++i) {
    // These loads run while the saves do. A file not yet created gives the default record and
    // passes; one caught half written would fail when it no longer parses.
    auto loaded = load_config2_strict(path);
    EXPECT_TRUE(loaded) << loaded.error().message();
  }
  for (auto& th : threads) th.join();
  // Saving and changing memory happen under one write lock, so the last value written to the file
  // is also the last one in memory.
  EXPECT_EQ(table()["nat_type"].value_or(-1), get_nat_type());
}

}  // namespace
}  // namespace qmz_common::config
