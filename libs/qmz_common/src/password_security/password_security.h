// Encrypted text fields of the configuration files: "00" followed by the padded
// base64 of sealed bytes, that is the marker byte 1, a fresh 24-byte nonce and the
// XSalsa20-Poly1305 secret box of the text (libsodium's combined form). The key is
// the first 32 bytes of the machine identity (get_uuid), zero-padded; a field that
// does not open under it is tried under the device's public key (a field sealed
// while the identity could not be had) and in the older form (no marker, zero nonce).
// Keys are wiped before every return. Nothing here takes a configuration lock, so it
// may run while the caller holds CONFIG or CONFIG2, or inside their first load.
// Errors: none reach the caller; a field that does not open is reported as such.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qmz_common {

// Seals (encrypt = true; cannot fail) or opens the bytes.
std::optional<std::vector<std::uint8_t>> symmetric_crypt(std::span<const std::uint8_t> data,
                                                         bool encrypt);
// The same under a given machine identity instead of get_uuid (the public-key
// fall-back of opening included).
std::optional<std::vector<std::uint8_t>> symmetric_crypt_with_identity(
    std::span<const std::uint8_t> data, bool encrypt, std::span<const std::uint8_t> identity);

// Longer than two bytes, "00", and the rest strict base64 of more than 15 bytes.
bool looks_encrypted(std::string_view text);

// The text to store: "" for "", the text itself when it already looks encrypted
// (logged as a duplicate encryption) or when the version is not "00", otherwise the
// sealed form. Values of any length are sealed.
std::string encrypt_str_or_original(std::string_view text, std::string_view version);

struct DecryptedField {
  std::string value;     // the plain text, or the stored text unchanged
  bool decrypted;        // the field opened
  bool store_again;      // write it again in encrypted form (a plain value)
  friend bool operator==(const DecryptedField&, const DecryptedField&) = default;
};
DecryptedField decrypt_str_or_original(std::string_view stored, std::string_view current_version);

// The text to write for a plain value, given what the file holds now: the file's text
// when it still opens to the same value (no new nonce for an unchanged field), else
// a freshly sealed one.
std::string encrypt_for_store(std::string_view plain, std::string_view stored);

}  // namespace qmz_common
