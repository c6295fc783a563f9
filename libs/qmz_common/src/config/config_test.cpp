/*
 * Exercises the Config record through its file and its in-memory copy, each test in a temporary
 * home. Tests write a file, trigger a load through get_id, get_config or load_config, and then
 * compare the record, the file text and the captured log. load_config reads the file itself, so it
 * shows what was saved, while get_config shows what memory holds. The two differ on purpose for
 * the id and the password, which are sealed in the file and plain in memory.
 */
#include "libs/qmz_common/src/config/config.h"

#include <gtest/gtest.h>

#include <regex>

#include "libs/qmz_common/src/config/config2.h"
#include "libs/qmz_common/src/config/local_config.h"
#include "libs/qmz_common/src/config/test_support.h"
#include "libs/qmz_common/src/helpers/base64.h"
#include "libs/qmz_common/src/password_security/password_security.h"

namespace qmz_common::config {
namespace {

using testing::kIdentityB;

class ConfigRecord : public testing::TempHome {
 protected:
  // Reads the file afresh instead of asking CONFIG(), so a match with get_id() proves that the id
  // was saved and can be decrypted on this machine.
  std::string id_in_file() {
    return decrypt_str_or_original(load_config().enc_id, "00").value;
  }
};

// Builds a stored value as the file holds it, the "00" prefix followed by base64 of the
// ciphertext, but with an identity chosen by the test instead of this machine's.
std::string sealed_under(std::string_view identity, std::string_view plain) {
  auto sealed = symmetric_crypt_with_identity(
      {reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()}, true,
      {reinterpret_cast<const std::uint8_t*>(identity.data()), identity.size()});
  return "00" + base64_encode(*sealed);
}

// A missing file is not a load failure, so no such error may be logged, only the warning about the
// id. The pattern must match the whole text, which also proves that no plain id line is written.
TEST_F(ConfigRecord, WithoutAFileAnIdIsMadeAndTheFileWritten) {
  const Config config = get_config();
  EXPECT_EQ(sink_->count("Failed to load config"), 0u);
  EXPECT_EQ(sink_->count("WARN qmz_common::config ID is invalid, generating new one"), 1u);
  EXPECT_TRUE(std::regex_match(config.id, std::regex("1[0-9]{9}"))) << config.id;
  const std::string text = read_config();
  EXPECT_TRUE(std::regex_match(text, std::regex("enc_id = \"00[A-Za-z0-9+/=]+\"\n"
                                                "password = \"\"\n"
                                                "salt = \"\"\n"
                                                "key_pair = \\[\\[\\], \\[\\]\\]\n"
                                                "key_confirmed = false\n"
                                                "\n"
                                                "\\[keys_confirmed\\]\n")))
      << text;
  EXPECT_EQ(id_in_file(), config.id);
  EXPECT_EQ(get_id(), config.id);
}

// A plain id from the file is adopted without a warning, then moved to enc_id by the save. The
// other fields, here the salt, must survive that rewrite.
TEST_F(ConfigRecord, APlainIdIsKeptAndWrittenEncrypted) {
  write_config("id = \"123456789\"\nsalt = \"s\"\n");
  EXPECT_EQ(get_id(), "123456789");
  EXPECT_EQ(sink_->count("ID is invalid"), 0u);
  EXPECT_EQ(read_config().find("123456789"), std::string::npos);
  EXPECT_EQ(read_config().find("\nid ="), std::string::npos);
  EXPECT_EQ(id_in_file(), "123456789");
  EXPECT_EQ(load_config().salt, "s");
}

// The ciphertext is well formed but does not open under this machine's identity. It therefore
// counts as no id, and a copied configuration file does not give two machines the same id.
TEST_F(ConfigRecord, AnIdSealedOnAnotherMachineIsReplaced) {
  write_config("enc_id = \"" + sealed_under(kIdentityB, "987654321") + "\"\n");
  const std::string id = get_id();
  EXPECT_NE(id, "987654321");
  EXPECT_EQ(sink_->count("ID is invalid, generating new one"), 1u);
  EXPECT_EQ(id_in_file(), id);
}

// One bad value discards the entire file, so a valid salt beside it must not be picked up. The
// cases cover wrong types, bytes outside 0 to 255, key pairs without exactly two parts, an
// unterminated string and invalid UTF-8.
TEST_F(ConfigRecord, AFileOfTheWrongShapeIsRefusedAsAWhole) {
  std::string deep_key = "x";
  // A key of a million and one dotted parts would nest tables that deep. Code that recursed once
  // per level could exhaust the stack, so this must end as an ordinary load error.
  for (int i = 0; i < 1000000; ++i) deep_key += ".x";
  const std::string files[] = {
      "salt = \"kept?\"\n" + deep_key + " = 1\n",
      "salt = \"kept?\"\n[" + deep_key + "]\n",
      "key_confirmed = \"true\"\nsalt = \"kept?\"\n",
      "enc_id = 5\n",
      "password = true\n",
      "key_pair = [[1, 2, 256], []]\n",
      "key_pair = [[1, 2, -1], []]\n",
      "key_pair = [[1, 2]]\n",
      "key_pair = [[1], [2], [3]]\n",
      "key_pair = \"ab\"\n",
      "key_pair = [[\"a\"], []]\n",
      "keys_confirmed = { a = \"yes\" }\n",
      "keys_confirmed = 1\n",
      "salt = \"unterminated\n",
      "salt = \"\xFF\"\n",
  };
  for (const std::string& file : files) {
    // The first two files are about two megabytes each, so only their first 40 characters go into
    // the trace.
    SCOPED_TRACE(file.substr(0, 40));
    write_config(file);
    // Clearing the log for each file lets the count below demand exactly one error from this load
    // alone.
    sink_->clear();
    EXPECT_EQ(load_config(), Config{});
    EXPECT_EQ(sink_->count("ERROR qmz_common::config Failed to load config '" +
                           config_path().string() + "': "),
              1u);
  }
  write_config(files[0]);
  const std::string id = get_id();
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(read_config().find("kept?"), std::string::npos);  // overwritten with the defaults
  EXPECT_EQ(id_in_file(), id);
}

// The quoted key "a b" checks that key names with blanks are kept, and the key pair's one-byte and
// three-byte parts show that loading does not enforce key lengths.
TEST_F(ConfigRecord, ReadsEveryFieldAndIgnoresUnknownKeys) {
  write_config(
      "other = 1\nsalt = \"s\"\nkey_confirmed = true\nkey_pair = [[1, 2, 255], [0]]\n"
      "[keys_confirmed]\n\"a b\" = true\nc = false\n");
  const Config c = load_config();
  EXPECT_EQ(c.salt, "s");
  EXPECT_TRUE(c.key_confirmed);
  EXPECT_EQ(c.key_pair.secret_key, (std::vector<std::uint8_t>{1, 2, 255}));
  EXPECT_EQ(c.key_pair.public_key, (std::vector<std::uint8_t>{0}));
  EXPECT_EQ(c.keys_confirmed, (std::unordered_map<std::string, bool>{{"a b", true}, {"c", false}}));
  // What is written loads back equal (id aside, which the file never holds).
  auto parsed = toml::parse(c.to_toml());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*Config::from_toml(parsed.table()), c);
}

// set_config returns true when the record changed and was saved, and false when it equals the
// current one.
TEST_F(ConfigRecord, SetConfigComparesWholeRecords) {
  Config c = get_config();
  c.keys_confirmed = {{"a", true}, {"b", false}, {"c", true}};
  ASSERT_EQ(set_config(c), Result<bool>(true));
  // With the file removed, any save would create it again, so its absence afterwards proves that
  // the equal record was not written.
  std::filesystem::remove(config_path());
  Config same = c;
  same.keys_confirmed.clear();
  // The same three entries go in as c, a, b, so equality must not depend on the order of insertion
  // in the unordered map.
  for (const char* k : {"c", "a", "b"}) same.keys_confirmed[k] = c.keys_confirmed[k];
  EXPECT_EQ(set_config(same), Result<bool>(false));
  EXPECT_FALSE(std::filesystem::exists(config_path()));  // nothing written
  same.keys_confirmed["b"] = true;
  EXPECT_EQ(set_config(same), Result<bool>(true));
  EXPECT_TRUE(load_config().keys_confirmed.at("b"));
}

// When the save fails, set_config returns the error and memory keeps the old record, so memory
// does not run ahead of the file.
TEST_F(ConfigRecord, AFailedSaveIsReportedAndLeavesTheRecord) {
  const Config before = get_config();
  // A regular file where the configuration directory belongs.
  std::filesystem::remove_all(config_path().parent_path());
  std::ofstream(config_path().parent_path()) << "x";
  Config next = before;
  next.salt = "new salt";
  auto result = set_config(next);
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().message().empty());
  EXPECT_EQ(sink_->count("ERROR qmz_common::config Failed to store  config: "), 1u);
  EXPECT_EQ(get_config(), before);
}

// HOME comes from outside: a line feed in it stays inside each record that names a
// configuration file.
TEST_F(ConfigRecord, PathsInLoadFailuresAreEscaped) {
  // The line feed is a legal path character. Logged raw, it would start a second line that reads
  // like a separate error record.
  const auto home = home_ / "h\nERROR forged";
  ::setenv("HOME", home.c_str(), 1);
  struct Case {
    const char* suffix;
    std::function<void()> load;
  } cases[] = {
      {"", [] { (void)load_config(); }},
      {"2", [] { (void)init_config2(); }},
      {"_local", [] { (void)load_local_config(); }},
  };
  for (const auto& c : cases) {
    const auto path = config_file_path(c.suffix);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "not = = toml";
    sink_->clear();
    c.load();
    std::string escaped = path.string();
    // The temporary path has one line feed, the one put in above, so replacing the first
    // occurrence gives the whole expected text.
    escaped.replace(escaped.find('\n'), 1, "\\u{a}");
    EXPECT_EQ(sink_->count("ERROR qmz_common::config Failed to load config '" + escaped +
                           "': Bad TOML data"),
              1u)
        << c.suffix;
    for (const auto& line : sink_->lines()) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
}

// Only the change from true to false clears the per-server flags, in memory and in the file.
// Setting false again, or setting true, leaves the one entry in place.
TEST_F(ConfigRecord, KeyConfirmedFalseClearsTheFlagsOnlyWhenItChanges) {
  Config c = get_config();
  c.keys_confirmed = {{"k", true}};
  ASSERT_TRUE(set_config(c).value());
  set_key_confirmed(false);  // already false
  EXPECT_EQ(get_config().keys_confirmed.size(), 1u);
  set_key_confirmed(true);
  EXPECT_TRUE(get_key_confirmed());
  EXPECT_EQ(get_config().keys_confirmed.size(), 1u);
  set_key_confirmed(false);
  EXPECT_TRUE(get_config().keys_confirmed.empty());
  EXPECT_TRUE(load_config().keys_confirmed.empty());
  EXPECT_FALSE(load_config().key_confirmed);
}

// Sealing the same text again would give different ciphertext because of the nonce. The stored
// form is therefore reused while the password is unchanged, even when another field causes the
// save.
TEST_F(ConfigRecord, APlainPasswordIsWrittenSealedAndKeepsItsCiphertext) {
  Config c = get_config();
  const std::string long_password(200, 'p');  // longer than 128 characters: still kept
  c.password = long_password;
  ASSERT_TRUE(set_config(c).value());
  EXPECT_EQ(get_config().password, long_password);  // memory keeps the plain text
  const std::string stored = load_config().password;
  EXPECT_TRUE(looks_encrypted(stored));
  EXPECT_EQ(decrypt_str_or_original(stored, "00").value, long_password);
  // Changing the id forces a rewrite of the whole file, which is what puts the stored password to
  // the test.
  set_id("42");
  EXPECT_EQ(load_config().password, stored);  // no new nonce for an unchanged password
  EXPECT_EQ(id_in_file(), "42");
}

// The password and key bytes must not appear in the line in any form, while the salt is printed as
// it is.
TEST_F(ConfigRecord, TheTraceLineMasksThePasswordAndTheKeyPair) {
  write_config("password = \"letmein\"\nsalt = \"pepper\"\nkey_pair = [[7, 7, 7], [8]]\n");
  (void)load_config();
  bool seen = false;
  for (const auto& line : sink_->lines()) {
    if (!line.starts_with("TRACE qmz_common::config Config {")) continue;
    seen = true;
    EXPECT_NE(line.find("password: <hidden>"), std::string::npos) << line;
    EXPECT_NE(line.find("salt: \"pepper\""), std::string::npos) << line;
    EXPECT_NE(line.find("key_pair: <hidden>"), std::string::npos) << line;
    EXPECT_EQ(line.find("letmein"), std::string::npos) << line;
    EXPECT_EQ(line.find("7, 7"), std::string::npos) << line;
  }
  // Without this check the test would pass when no trace line was logged at all, since the loop
  // would then test nothing.
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace qmz_common::config
