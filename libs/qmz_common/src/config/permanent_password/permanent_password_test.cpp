/*
 * Runs each form of password storage through the usability check, validation, the verifier and a
 * real save, and compares the outcomes with one table. The helpers seal texts either with this
 * machine's identity or with a second one, which yields storage that is well formed but does not
 * open here. Separate tests pin the hash itself and the verifier's flag for encrypted plain
 * passwords. The fixture supplies the home directory and the log sink that the table test reads.
 */
#include "libs/qmz_common/src/config/permanent_password/permanent_password.h"

#include <gtest/gtest.h>

#include "libs/qmz_common/src/config/password.h"
#include "libs/qmz_common/src/config/test_support.h"
#include "libs/qmz_common/src/helpers/base64.h"
#include "libs/qmz_common/src/password_security/password_security.h"

namespace qmz_common::config::permanent_password {
namespace {

using testing::kIdentityB;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
// Builds storage that opens here: the prefix stays readable and only the text after it is
// encrypted and put in base64.
std::string sealed(std::string_view prefix, std::string_view plain) {
  return std::string(prefix) + base64_encode(*symmetric_crypt(bytes_of(plain), true));
}
// Same layout as sealed(), but encrypted under identity B, so the base64 decodes while the cipher
// refuses to open it with the local identity.
std::string sealed_elsewhere(std::string_view prefix, std::string_view plain) {
  return std::string(prefix) +
         base64_encode(*symmetric_crypt_with_identity(bytes_of(plain), true, bytes_of(kIdentityB)));
}

TEST(PasswordHash, Sha256OfPasswordThenSalt) {
  // SHA-256("abc"), split between password and salt.
  EXPECT_EQ(hash_text(hash_permanent_password("ab", "c")),
            "00" "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
  // Password and salt are hashed as one run of bytes with no separator, so moving the boundary
  // between them does not change the result.
  EXPECT_EQ(hash_permanent_password("abc", ""), hash_permanent_password("", "abc"));
  // Only the length is wrong here: 31 bytes instead of 32. The next check has the right length but
  // the wrong prefix.
  EXPECT_FALSE(decode_hash_text("00" + base64_encode(std::vector<std::uint8_t>(31))));
  EXPECT_FALSE(decode_hash_text("01" + base64_encode(std::vector<std::uint8_t>(32))));
  EXPECT_TRUE(decode_hash_text("00" + base64_encode(std::vector<std::uint8_t>(32))));
}

class StorageForms : public testing::TempHome {};

// Every storage form with and without a salt: whether it can serve as the password,
// what validation says and does to it, the verifier, and what a save writes.
TEST_F(StorageForms, Matrix) {
  // What the config file holds after a save: an empty password with the salt kept, the storage
  // unchanged, a newly sealed password, or both password and salt emptied.
  enum class Written { Empty, AsIs, Sealed, Cleared };
  const std::string salt = "s4lt";
  const std::string hash_storage = sealed("01", hash_text(hash_permanent_password("pw", salt)));
  struct Case {
    std::string name, storage;
    std::string salt;
    bool usable;
    const char* validate_error;  // nullptr: valid
    std::string validated;       // the password after validation
    std::optional<PasswordHash> verifier;
    Written written;
    const char* logged;          // the check's error line, if any
  };
  const std::string enc_plain = sealed("00", "pw");
  const std::string damaged00 = sealed_elsewhere("00", "pw");
  // The hash inside is a correct one; what makes this storage unusable is solely the identity it
  // was sealed with.
  const std::string foreign01 = sealed_elsewhere("01", hash_text(hash_permanent_password("pw", salt)));
  // Opens with the local identity, but the text inside lacks the "00" prefix, so it fails one step
  // later than the foreign storage does.
  const std::string bad_inner01 = sealed("01", "not a hash text");
  const char* requires_salt = "Permanent password hash storage requires a non-empty salt";
  const char* invalid = "Invalid permanent password encrypted hash storage";
  const char* looks_current = "Permanent password storage looks current but cannot be decoded as a hash";
  const char* looks_sealed = "Permanent password storage looks encrypted but cannot be decrypted";
  // Two rows are easy to misread. For encrypted plain storage the expected verifier hashes the
  // storage text itself, not "pw", because the flag passed below is false. "01 opening to no hash,
  // no salt" expects the salt error, since validation looks at the salt before it decodes the
  // inner text.
  const Case cases[] = {
      {"empty", "", salt, false, nullptr, "", std::nullopt, Written::Empty, nullptr},
      {"empty, no salt", "", "", false, nullptr, "", std::nullopt, Written::Empty, nullptr},
      {"hash", hash_storage, salt, true, nullptr, hash_storage, hash_permanent_password("pw", salt), Written::AsIs, nullptr},
      {"hash, no salt", hash_storage, "", false, requires_salt, hash_storage, std::nullopt, Written::Cleared, nullptr},
      {"encrypted plain", enc_plain, salt, true, nullptr, "pw", hash_permanent_password(enc_plain, salt), Written::Sealed, nullptr},
      {"encrypted plain, no salt", enc_plain, "", true, nullptr, "pw", hash_permanent_password(enc_plain, ""), Written::Sealed, nullptr},
      {"plain", "pw", salt, true, nullptr, "pw", hash_permanent_password("pw", salt), Written::Sealed, nullptr},
      {"plain, no salt", "pw", "", true, nullptr, "pw", hash_permanent_password("pw", ""), Written::Sealed, nullptr},
      {"plain of one character", "0", salt, true, nullptr, "0", hash_permanent_password("0", salt), Written::Sealed, nullptr},
      {"plain beginning 00", "00abc", salt, true, nullptr, "00abc", hash_permanent_password("00abc", salt), Written::Sealed, nullptr},
      {"plain beginning 01", "0123", "", true, nullptr, "0123", hash_permanent_password("0123", ""), Written::Sealed, nullptr},
      {"damaged 00", damaged00, salt, false, invalid, damaged00, std::nullopt, Written::Cleared, looks_sealed},
      {"damaged 00, no salt", damaged00, "", false, invalid, damaged00, std::nullopt, Written::Cleared, looks_sealed},
      {"hash from another machine", foreign01, salt, false, nullptr, foreign01, std::nullopt, Written::AsIs, looks_current},
      {"hash from another machine, no salt", foreign01, "", false, nullptr, foreign01, std::nullopt, Written::AsIs, looks_current},
      {"01 opening to no hash", bad_inner01, salt, false, invalid, bad_inner01, std::nullopt, Written::Cleared, looks_current},
      {"01 opening to no hash, no salt", bad_inner01, "", false, requires_salt, bad_inner01, std::nullopt, Written::Cleared, looks_current},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lines logged by the previous row's save or validation must not count towards this row's
    // check.
    sink_->clear();
    EXPECT_EQ(is_password_storage_usable(c.storage, c.salt), c.usable);
    // A row without an expected line requires that no "ERROR" was logged at all; the others
    // require their line exactly once.
    EXPECT_EQ(sink_->count(c.logged ? c.logged : "ERROR"), c.logged ? 1u : 0u);
    // Decoding takes no salt, so the "hash, no salt" row yields a hash too, although that storage
    // is not usable.
    EXPECT_EQ(decode_hash_storage(c.storage).has_value(), c.storage == hash_storage);

    Config record;
    record.password = c.storage;
    record.salt = c.salt;
    // Works on a separate record, so the changes validation makes do not reach the save tested
    // further down.
    auto valid = validate_password_storage(record);
    EXPECT_EQ(valid.has_value(), c.validate_error == nullptr);
    if (!valid) {
      EXPECT_EQ(valid.error().message(), c.validate_error);
    }
    // The password changes only for encrypted plain storage, which becomes "pw"; in the error rows
    // it must stay as it was.
    EXPECT_EQ(record.password, c.validated);

    auto verifier = permanent_password_verifier(c.storage, c.salt, false);
    // An assertion, not an expectation, because the block below dereferences the row's expected
    // verifier whenever one was returned.
    ASSERT_EQ(verifier.has_value(), c.verifier.has_value());
    if (verifier) {
      EXPECT_EQ(verifier->verifier, *c.verifier);
      EXPECT_EQ(verifier->salt, c.salt);
    }

    Config next = get_config();
    // The save gets the raw storage from the table, not the validated text, so sealing and
    // clearing are seen as the save path itself does them.
    next.password = c.storage;
    next.salt = c.salt;
    // A new id in each row makes the record differ from the current one. Without it the first row,
    // an empty password, could be a change of nothing but the salt, or of nothing at all in the
    // row after.
    next.id = "row" + std::to_string(row++);
    ASSERT_TRUE(set_config(next).value());
    // Read back from the file rather than from memory, so the check covers what was written.
    const Config file = load_config();
    switch (c.written) {
      case Written::Empty: EXPECT_EQ(file.password, ""); EXPECT_EQ(file.salt, c.salt); break;
      case Written::AsIs: EXPECT_EQ(file.password, c.storage); EXPECT_EQ(file.salt, c.salt); break;
      case Written::Sealed:
        EXPECT_TRUE(looks_encrypted(file.password));
        // Opening the file's password once must give the plain text. For the encrypted plain row
        // that is "pw", which shows that the save did not seal already sealed text a second time.
        EXPECT_EQ(decrypt_str_or_original(file.password, "00").value, c.validated);
        EXPECT_EQ(file.salt, c.salt);
        break;
      case Written::Cleared: EXPECT_EQ(file.password, ""); EXPECT_EQ(file.salt, ""); break;
    }
  }
}

TEST_F(StorageForms, TheStoredFormFlagOpensAnEncryptedPlainPassword) {
  const std::string enc_plain = sealed("00", "pw");
  // With the flag true the encrypted password is opened first, so the verifier matches the hash of
  // "pw"; in the table above, with false, it matches the hash of the sealed text.
  EXPECT_EQ(permanent_password_verifier(enc_plain, "s", true)->verifier, hash_permanent_password("pw", "s"));
  // A damaged one stays as it is, and is no password.
  EXPECT_FALSE(permanent_password_verifier(sealed_elsewhere("00", "pw"), "s", true));
}

}  // namespace
}  // namespace qmz_common::config::permanent_password
