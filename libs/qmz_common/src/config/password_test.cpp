/*
 * Exercises the password and salt functions in a temporary home, comparing the in-memory pair with
 * what load_config reads back from the file. Tests either go through the real setters or plant a
 * record directly, then look at the verifier, the salt and the captured log lines. Presets and
 * build settings live in process-wide maps, so the fixture saves them before a test and puts them
 * back after it.
 */
#include "libs/qmz_common/src/config/password.h"

#include <gtest/gtest.h>

#include <regex>

#include "libs/qmz_common/src/config/test_support.h"
#include "libs/qmz_common/src/helpers/base64.h"
#include "libs/qmz_common/src/password_security/password_security.h"

namespace qmz_common::config {
namespace {

using permanent_password::decode_hash_storage;
using permanent_password::hash_permanent_password;
using permanent_password::hash_text;

class PermanentPassword : public testing::TempHome {
 protected:
  // The base class goes first, so that the config load below already happens in the temporary
  // home.
  void SetUp() override {
    TempHome::SetUp();
    saved_hard_ = HARD_SETTINGS().get();
    saved_builtin_ = BUILTIN_SETTINGS().get();
    (void)get_config();  // the first load and its id happen before each test looks
  }
  void TearDown() override {
    HARD_SETTINGS().set(saved_hard_);
    BUILTIN_SETTINGS().set(saved_builtin_);
    TempHome::TearDown();
  }
  void preset(std::string password, std::string salt) {
    HARD_SETTINGS().write([&](SettingsMap& m) noexcept {
      m["password"] = password;
      m["salt"] = salt;
    });
  }
  void disable_change() {
    BUILTIN_SETTINGS().write(
        [](SettingsMap& m) noexcept { m["disable-change-permanent-password"] = "Y"; });
  }
  // Saves the record as given, past the setters. This plants states that set_permanent_password
  // does not write, such as a plain password or hash storage with an empty salt.
  void store(std::string password, std::string salt) {
    Config c = get_config();
    c.password = std::move(password);
    c.salt = std::move(salt);
    ASSERT_TRUE(set_config(c).has_value());
  }
  // Hashes the candidate with the salt from the verifier, not the one from Config; the two differ
  // when a hashed preset is in force.
  bool accepts(std::string_view candidate) {
    const auto [storage, salt] = get_permanent_password_storage_and_salt();
    auto v = permanent_password_verifier(storage, salt, false);
    return v && permanent_password::same_hash(hash_permanent_password(candidate, v->salt), v->verifier);
  }

 private:
  SettingsMap saved_hard_, saved_builtin_;
};

TEST_F(PermanentPassword, SettingMakesASaltAndHashStorageInOneSave) {
  ASSERT_TRUE(set_permanent_password("correct horse"));
  const auto [storage, salt] = get_permanent_password_storage_and_salt();
  // The character class leaves out 0, 1, l and o.
  EXPECT_TRUE(std::regex_match(salt, std::regex("[23456789abcdefghijkmnpqrstuvwxyz]{32}")));
  // 2 characters of "01" plus 116 of base64; 116 / 4 * 3 gives room for 87 sealed bytes.
  EXPECT_EQ(storage.size(), 118u);
  EXPECT_TRUE(storage.starts_with("01"));
  EXPECT_EQ(decode_hash_storage(storage), hash_permanent_password("correct horse", salt));
  const Config file = load_config();
  EXPECT_EQ(file.password, storage);
  EXPECT_EQ(file.salt, salt);
  EXPECT_TRUE(accepts("correct horse"));
  // A trailing space makes another password: nothing is trimmed before hashing.
  EXPECT_FALSE(accepts("correct horse "));
  EXPECT_TRUE(has_permanent_password());

  // The same password again: a fresh nonce, written again, the salt kept.
  ASSERT_TRUE(set_permanent_password("correct horse"));
  EXPECT_NE(load_config().password, storage);
  EXPECT_EQ(load_config().salt, salt);

  // Removing it keeps the salt.
  ASSERT_TRUE(set_permanent_password(""));
  EXPECT_EQ(load_config().password, "");
  EXPECT_EQ(load_config().salt, salt);
  EXPECT_FALSE(has_permanent_password());
  // The password itself must not appear in any captured log line.
  for (const auto& line : sink_->lines()) EXPECT_EQ(line.find("correct horse"), std::string::npos);
}

TEST_F(PermanentPassword, APlainPreset) {
  preset("letmein", "");
  const std::string before = read_config();
  EXPECT_TRUE(set_permanent_password("letmein"));
  EXPECT_EQ(read_config(), before);  // the preset already is the password
  EXPECT_TRUE(is_permanent_password_preset());
  EXPECT_TRUE(has_permanent_password());
  EXPECT_FALSE(permanent_password_update_needed("letmein"));
  EXPECT_TRUE(permanent_password_update_needed("letmein2"));
  // With nothing stored, an empty candidate asks for no change, although it differs from the
  // preset.
  EXPECT_FALSE(permanent_password_update_needed(""));
  EXPECT_TRUE(accepts("letmein"));
  // Once something is stored, every candidate counts as a change.
  ASSERT_TRUE(set_permanent_password("other"));
  EXPECT_FALSE(is_permanent_password_preset());
  EXPECT_TRUE(permanent_password_update_needed("other"));
}

TEST_F(PermanentPassword, AHashedPreset) {
  // A hashed preset is the bare hash text, without the "01" and the sealing that Config storage
  // has.
  preset(hash_text(hash_permanent_password("sesame", "preset salt")), "preset salt");
  EXPECT_TRUE(has_preset_permanent_password());
  EXPECT_FALSE(permanent_password_update_needed("sesame"));
  EXPECT_TRUE(permanent_password_update_needed("sesame!"));
  auto v = permanent_password_verifier("", "own salt", false);
  ASSERT_TRUE(v);
  // The "own salt" passed in gives way to the preset's, since the preset hash can only be matched
  // with that one.
  EXPECT_EQ(v->salt, "preset salt");
  const std::string before = read_config();
  EXPECT_TRUE(set_permanent_password("sesame"));
  EXPECT_EQ(read_config(), before);
  EXPECT_TRUE(accepts("sesame"));

  // With a preset salt, a preset that is no hash text is no preset.
  preset("sesame", "preset salt");
  EXPECT_FALSE(has_preset_permanent_password());
  EXPECT_FALSE(permanent_password_verifier("", "", false));
  EXPECT_TRUE(permanent_password_update_needed("sesame"));
}

TEST_F(PermanentPassword, ChangingCanBeDisabledByTheBuild) {
  disable_change();
  EXPECT_FALSE(set_permanent_password("x"));
  EXPECT_EQ(get_permanent_password_storage_and_salt().first, "");
  // The disabled check comes before every comparison, so even a candidate that differs from the
  // current password needs no update.
  for (const char* candidate : {"", "x", "y"}) EXPECT_FALSE(permanent_password_update_needed(candidate));
}

TEST_F(PermanentPassword, TheSaltThatHashStorageDependsOnIsKept) {
  ASSERT_TRUE(set_permanent_password("pw"));
  const std::string salt = get_salt();
  // The salt in force is not empty and the storage begins with "01", so this call is refused and
  // logged once.
  set_salt("another");
  EXPECT_EQ(sink_->count("ERROR qmz_common::config Refusing to set salt because permanent password is hashed"), 1u);
  EXPECT_EQ(get_salt(), salt);
  EXPECT_TRUE(accepts("pw"));

  // Hash storage with an empty salt: the salt is set, with a warning.
  const std::string storage = get_permanent_password_storage_and_salt().first;
  // The setter would have made a salt, so this pairing has to be planted. With no old salt to
  // protect, set_salt warns and goes on.
  store(storage, "");
  set_salt("fresh");
  EXPECT_EQ(sink_->count("WARN qmz_common::config Salt is empty but permanent password is hashed and salt is empty"), 1u);
  EXPECT_EQ(get_permanent_password_storage_and_salt().second, "fresh");
}

TEST_F(PermanentPassword, SaltChangesUnderOtherStorages) {
  // Each case starts from a non-empty old salt, because an empty one would be replaced under any
  // storage. "00abc" does not decrypt and counts as plain, so its salt may change; the damaged
  // "01" value is kept with its salt on the prefix alone.
  struct Case {
    std::string name, storage;
    bool changes;
  } cases[] = {
      {"nothing stored", "", true},
      {"plain", "pw", true},
      {"one character", "p", true},
      {"plain beginning 00", "00abc", true},
      {"damaged 01", "01" + base64_encode(std::vector<std::uint8_t>(87, 7)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store(c.storage, "old salt");
    set_salt("new salt");
    EXPECT_EQ(get_permanent_password_storage_and_salt().second, c.changes ? "new salt" : "old salt");
    // The file is checked as well as memory, so a refused salt must not have been saved either.
    EXPECT_EQ(load_config().salt, c.changes ? "new salt" : "old salt");
  }
}

TEST_F(PermanentPassword, GetSaltMakesAndStoresOneWhenEmpty) {
  // Clearing both fields forces get_salt into the branch that makes a salt.
  store("", "");
  const std::string salt = get_salt();
  EXPECT_EQ(salt.size(), 32u);
  EXPECT_EQ(load_config().salt, salt);
  // A second call returns the stored salt instead of making another.
  EXPECT_EQ(get_salt(), salt);
}

}  // namespace
}  // namespace qmz_common::config
