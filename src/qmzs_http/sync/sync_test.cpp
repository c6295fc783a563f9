/*
 * Checks the pure string builders of the switch-grant registration: hash, verifier, signed message
 * and JSON body. Expected values come from a known digest, direct libsodium calls and literal
 * strings, and no case sends a request.
 */
#include "src/qmzs_http/sync/sync.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "libs/qmz_common/src/helpers/base64.h"

namespace libvantorel::qmzs_http::sync {
namespace {

// Recomputes the digest without the tested functions, so a mistake in them cannot hide in the
// expected value.
std::string sha256_b64(std::string_view s) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(s.data()), s.size());
  return qmz_common::base64_encode(std::span<const std::uint8_t>(d, sizeof d));
}

TEST(SwitchGrant, HashAndVerifierFollowTheCode) {
  const std::string hash = switch_code_hash("abc");
  // The known SHA-256 of "abc".
  EXPECT_EQ(hash, "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
  std::string label("switch-grant-verifier");
  label.push_back('\0');
  EXPECT_EQ(switch_code_verifier("abc"), sha256_b64(label + hash));
  EXPECT_EQ(switch_code_verifier("abc").size(), 44u);
  EXPECT_NE(switch_code_hash("abd"), hash);
  EXPECT_NE(switch_code_verifier("abd"), switch_code_verifier("abc"));
}

TEST(SwitchGrant, SignedMessageHasNoTerminator) {
  const std::string verifier = switch_code_verifier("code");
  const std::string m = switch_grant_message("123456789", verifier, "1700000000");
  // 12 for the label, 9 for the id, 44 for the verifier, 10 for the timestamp and 3 zero bytes
  // make 78.
  EXPECT_EQ(m.size(), 78u);
  EXPECT_EQ(m.back(), '0');
  const std::string zero(1, '\0');
  EXPECT_EQ(m, "switch-grant" + zero + "123456789" + zero + verifier + zero + "1700000000");
}

TEST(SwitchGrant, BodyIsCompactWithSortedStringMembers) {
  // The quote in the id must come out escaped, and the timestamp stays a string even when
  // negative.
  EXPECT_EQ(switch_grant_body("1\"2", "S", "V", "-5"),
            R"({"id":"1\"2","signature":"S","switch_code_verifier":"V","timestamp":"-5"})");
}

}  // namespace
}  // namespace libvantorel::qmzs_http::sync
