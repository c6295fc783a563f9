// Checks of the permanent-password storage held in Config's `password`:
//   ""            nothing stored
//   "01" + base64 hash storage: the sealed (field cipher) hash text "00" + base64 of
//                 H = SHA-256(password bytes, then salt bytes); needs a salt
//   "00" + base64 a plain password in encrypted-field form
//   anything else a plain password
// A storage that looks sealed but does not open, or opens to something other than a
// hash text, is damaged: never usable as a password, and a damaged "01" storage is
// kept as it is (it may open again once the machine identity is back).
// Needs: the field cipher, libsodium. Errors: validate_password_storage's texts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/qmz_common/src/config/config.h"
#include "libs/qmz_common/src/error/error.h"

namespace qmz_common::config::permanent_password {

using PasswordHash = std::array<std::uint8_t, 32>;

PasswordHash hash_permanent_password(std::string_view password, std::string_view salt);
// "00" + base64 of H.
std::string hash_text(const PasswordHash& hash);
// H from a hash text: longer than one byte, "00", and base64 of exactly 32 bytes.
std::optional<PasswordHash> decode_hash_text(std::string_view text);

struct HashStorageLayer {
  std::string inner;  // the opened text, or the storage unchanged
  bool opened;
};
HashStorageLayer decrypt_hash_storage(std::string_view storage);
// H when the storage is hash storage whose inner text is a hash text.
std::optional<PasswordHash> decode_hash_storage(std::string_view storage);
// "01" followed by strict base64 of more than 15 bytes that does not open here.
bool is_damaged_hash_storage(std::string_view storage);

bool is_password_storage_usable(std::string_view storage, std::string_view salt);
// Turns an encrypted plain password into plain text in the record; the error texts are
// "Invalid permanent password encrypted hash storage" and "Permanent password hash
// storage requires a non-empty salt".
Result<> validate_password_storage(Config& config);

// Equal hashes, compared in constant time.
bool same_hash(const PasswordHash& a, const PasswordHash& b) noexcept;

}  // namespace qmz_common::config::permanent_password
