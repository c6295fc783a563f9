/*
 * Checks the stored form of secret fields from end to end: round trips, the line between sealed
 * and plain text, damaged and foreign input, the older layout, the key used while no identity can
 * be had, and nonces across a fork. The cases choose the machine identity through the fixture and
 * read the captured log lines, both to count failures and to see that no secret is among them.
 */
#include "libs/qmz_common/src/password_security/password_security.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>

#include "libs/qmz_common/src/config/config.h"
#include "libs/qmz_common/src/config/test_support.h"
#include "libs/qmz_common/src/helpers/base64.h"
#include "libs/qmz_common/src/machine/machine_uid.h"

namespace qmz_common {
namespace {

using config::testing::kIdentityA;
using config::testing::kIdentityB;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Builds the text that a machine with the given identity would store, leaving this process's own
// identity alone.
std::string sealed_under(std::string_view identity, std::string_view plain) {
  return "00" + base64_encode(*symmetric_crypt_with_identity(bytes_of(plain), true, bytes_of(identity)));
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class EncryptedField : public config::testing::TempHome {};

TEST_F(EncryptedField, RoundTripsOfEveryLength) {
  for (const std::string& value :
       {std::string("a"), std::string("pin 1234"), repeat("x", 128), repeat("x", 129),
        repeat("\xC3\xA9", 128), repeat("proxy-password", 40)}) {
    SCOPED_TRACE(value.size());
    const std::string stored = encrypt_str_or_original(value, "00");
    ASSERT_TRUE(stored.starts_with("00"));
    // Sealing adds 41 bytes, and padded base64 writes 4 characters for every 3 bytes begun. A
    // value of 1 byte gives 42 bytes, hence 56 characters, and 58 with the prefix.
    EXPECT_EQ(stored.size(), 2 + 4 * ((value.size() + 41 + 2) / 3));
    EXPECT_TRUE(looks_encrypted(stored));
    EXPECT_EQ(decrypt_str_or_original(stored, "00"), (DecryptedField{value, true, false}));
    // A fresh nonce every time, and both texts open.
    const std::string again = encrypt_str_or_original(value, "00");
    EXPECT_NE(again, stored);
    EXPECT_EQ(decrypt_str_or_original(again, "00").value, value);
  }
  EXPECT_EQ(encrypt_str_or_original("", "00"), "");
  EXPECT_EQ(decrypt_str_or_original("", "00"), (DecryptedField{"", false, false}));
  // A version other than "00" has no sealed form, so the text passes through.
  EXPECT_EQ(encrypt_str_or_original("secret", "01"), "secret");
  // No identity failure, so nothing was logged, and no secret reached a line.
  EXPECT_TRUE(sink_->lines().empty());
}

TEST_F(EncryptedField, EncryptForStoreKeepsAnUnchangedCiphertext) {
  const std::string stored = encrypt_str_or_original("1234", "00");
  EXPECT_EQ(encrypt_for_store("1234", stored), stored);
  const std::string changed = encrypt_for_store("12345", stored);
  EXPECT_NE(changed, stored);
  EXPECT_EQ(decrypt_str_or_original(changed, "00").value, "12345");
  // Not openable here (another machine's): sealed afresh.
  const std::string foreign = sealed_under(kIdentityB, "1234");
  // The foreign text holds the same value, but that cannot be known without its key, so it is
  // replaced rather than kept.
  const std::string resealed = encrypt_for_store("1234", foreign);
  EXPECT_NE(resealed, foreign);
  EXPECT_TRUE(decrypt_str_or_original(resealed, "00").decrypted);
  // An empty value clears the field; it is not sealed as an empty box.
  EXPECT_EQ(encrypt_for_store("", stored), "");
}

TEST_F(EncryptedField, TheLooksEncryptedBoundary) {
  // The two texts decode to 16 and 15 bytes, the sizes on either side of the limit. Neither is
  // really sealed.
  const std::string sixteen = "00" + base64_encode(bytes_of(repeat("z", 16)));
  const std::string fifteen = "00" + base64_encode(bytes_of(repeat("z", 15)));
  EXPECT_TRUE(looks_encrypted(sixteen));
  EXPECT_FALSE(looks_encrypted(fifteen));

  EXPECT_EQ(encrypt_str_or_original(sixteen, "00"), sixteen);
  EXPECT_EQ(sink_->count("ERROR qmz_common::password_security Duplicate encryption!"), 1u);
  // Fails to open, yet looks sealed: both flags stay false.
  EXPECT_EQ(decrypt_str_or_original(sixteen, "00"), (DecryptedField{sixteen, false, false}));

  // The shorter text counts as plain although it begins with "00", so it is sealed whole and comes
  // back with its prefix.
  const std::string sealed = encrypt_str_or_original(fifteen, "00");
  EXPECT_NE(sealed, fifteen);
  EXPECT_EQ(decrypt_str_or_original(sealed, "00").value, fifteen);
  EXPECT_EQ(decrypt_str_or_original(fifteen, "00"), (DecryptedField{fifteen, false, true}));
}

TEST_F(EncryptedField, MalformedAndForeignTextsComeBackUnchanged) {
  const std::string good = encrypt_str_or_original("hunter2", "00");
  const std::string good_b64 = good.substr(2);
  auto sealed = *base64_decode(good_b64);
  auto flipped = sealed;
  // One changed bit anywhere in the box makes the authenticator check fail.
  flipped.back() ^= 1;
  // Thirty bytes are too few for the current form's 41 but enough for the older form to be tried,
  // and it fails there. Being over 15 bytes, the text still looks sealed.
  std::vector<std::uint8_t> truncated(sealed.begin(), sealed.begin() + 30);
  // Ten bytes cannot hold an authenticator, so this text is taken for a plain value.
  std::vector<std::uint8_t> tiny(sealed.begin(), sealed.begin() + 10);
  struct Case {
    std::string name, text;
    // Separates two kinds of failure. Text that lacks the prefix, is not strict base64 or decodes
    // to fewer than 16 bytes is a plain value to be sealed; the rest looks sealed and is left
    // alone.
    bool store_again;
  } cases[] = {
      {"prefix only", "00", true},
      {"plain value", "hunter2", true},
      {"not base64", "00!!!!", true},
      {"missing padding", good.substr(0, good.size() - 1), true},
      {"white space", good.substr(0, 10) + " " + good.substr(10), true},
      {"line break", good + "\n", true},
      {"authenticator damaged", "00" + base64_encode(flipped), false},
      {"truncated", "00" + base64_encode(truncated), false},
      {"shorter than an authenticator", "00" + base64_encode(tiny), true},
      {"another machine", sealed_under(kIdentityB, "hunter2"), false},
      {"another version prefix", "01" + good_b64, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decrypt_str_or_original(c.text, "00"), (DecryptedField{c.text, false, c.store_again}));
  }
}

TEST_F(EncryptedField, OpensTheOlderFormAndReplacesInvalidUtf8) {
  // Key and box are made by hand with libsodium, since the code under test opens the older form
  // but no longer writes it.
  std::array<std::uint8_t, 32> key{};
  std::copy_n(kIdentityA, 32, key.begin());
  const std::array<std::uint8_t, 24> zero_nonce{};
  // The byte 0xFF never occurs in UTF-8, so it comes back as the replacement character U+FFFD, the
  // three bytes EF BF BD.
  const std::string plain = "old\xFFvalue";
  std::vector<std::uint8_t> box(plain.size() + crypto_secretbox_MACBYTES);
  crypto_secretbox_easy(box.data(), reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), zero_nonce.data(), key.data());
  EXPECT_EQ(decrypt_str_or_original("00" + base64_encode(box), "00"),
            (DecryptedField{"old\xEF\xBF\xBDvalue", true, false}));
  // The field key is the identity's first 32 bytes: what this machine seals, a process
  // with the same identity opens.
  EXPECT_EQ(decrypt_str_or_original(sealed_under(kIdentityA, "same key"), "00").value, "same key");
}

TEST_F(EncryptedField, AFieldSealedUnderOneIdentityIsRefusedUnderAnother) {
  set_identity(kIdentityB);
  const std::string sealed = sealed_under(kIdentityA, "1234");
  EXPECT_EQ(decrypt_str_or_original(sealed, "00"), (DecryptedField{sealed, false, false}));
  // The bytes themselves are refused as well, after both the identity's key and any fall-back key
  // have been tried.
  EXPECT_FALSE(symmetric_crypt(*base64_decode(sealed.substr(2)), false));
}

TEST_F(EncryptedField, SealedWithoutIdentityStillOpensOnceTheIdentityIsBack) {
  set_identity(std::nullopt);
  // Sealing asks for the identity once. That call makes its 16 tries, asks the platform one more
  // time and then takes the public key as key material.
  const std::string sealed = encrypt_str_or_original("pin 9876", "00");
  EXPECT_EQ(sink_->count("Failed to get machine uid in macOS retry #"), 16u);  // tests run as root
  // Attempts are numbered from 0, so the sixteenth is #15.
  EXPECT_EQ(sink_->count("Failed to get machine uid in macOS retry #15: "), 1u);
  // The colon keeps the retry lines out of this count. It has to be checked before the decryption
  // below, which asks for the identity again and logs another failure.
  EXPECT_EQ(sink_->count("ERROR qmz_common Failed to get machine uid: "), 1u);
  const auto public_key = config::get_key_pair().public_key;
  EXPECT_EQ(decrypt_str_or_original(sealed, "00").value, "pin 9876");

  set_identity(kIdentityA);
  // No restart is needed: nothing was kept while the platform failed, so the next request can
  // still fill the cell.
  EXPECT_EQ(get_uuid(), bytes_of(kIdentityA));
  // The identity's key fails on this text first; the public key then opens it.
  EXPECT_EQ(decrypt_str_or_original(sealed, "00"), (DecryptedField{"pin 9876", true, false}));
  // The generated pair reaches the file; the secret never reaches a log line.
  ASSERT_TRUE(eventually([&] { return config::load_config().key_pair.public_key == public_key; }));
  for (const auto& line : sink_->lines()) EXPECT_EQ(line.find("pin 9876"), std::string::npos);
}

TEST_F(EncryptedField, IdentityFailuresAreLoggedAtMostThirtyTimes) {
  set_identity(std::nullopt);
  // Each call fails and would log one line, so the last 5 of the 35 stay silent. The first call's
  // retry lines are worded differently and do not count here.
  for (int i = 0; i < 35; ++i) (void)get_uuid();
  EXPECT_EQ(sink_->count("Failed to get machine uid: "), 30u);
  // Past the limit the failure is no longer logged, but the public key is still returned.
  EXPECT_EQ(get_uuid(), config::get_key_pair().public_key);
  set_identity(kIdentityA);
  EXPECT_EQ(get_uuid(), bytes_of(kIdentityA));
  set_identity(kIdentityB);  // set once: never replaced
  EXPECT_EQ(get_uuid(), bytes_of(kIdentityA));
  ASSERT_TRUE(eventually([] { return !config::load_config().key_pair.secret_key.empty(); }));
}

TEST_F(EncryptedField, AForkedChildNeverSealsWithItsParentsNonces) {
  auto next_nonce = [] {
    const auto sealed = *base64_decode(encrypt_str_or_original("x", "00").substr(2));
    std::array<std::uint8_t, 24> nonce{};
    // The nonce sits right behind the marker byte.
    std::copy_n(sealed.begin() + 1, nonce.size(), nonce.begin());
    return nonce;
  };
  (void)next_nonce();  // the parent holds unused nonces now
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child's copy of the pool holds the same unused bytes as the parent's. The fork handler
    // has advanced the generation in the child, so this call fetches new ones.
    const auto nonce = next_nonce();
    ::_exit(::write(fds[1], nonce.data(), nonce.size()) == 24 ? 0 : 1);
  }
  // The parent's generation has not moved, so it takes the second nonce of the pool filled before
  // the fork, the very one an unchanged copy would have given the child.
  const auto parent_nonce = next_nonce();
  std::array<std::uint8_t, 24> child_nonce{};
  // Blocks until the child has written its nonce, so the comparison needs no other
  // synchronisation.
  ASSERT_EQ(::read(fds[0], child_nonce.data(), child_nonce.size()), 24);
  ::waitpid(child, nullptr, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_NE(child_nonce, parent_nonce);
}

}  // namespace
}  // namespace qmz_common
