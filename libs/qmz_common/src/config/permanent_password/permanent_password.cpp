/*
 * Decides what a stored permanent password is and gets its hash out. Storage beginning "01" is
 * decoded from base64, opened with the field cipher and read as a hash text; storage beginning
 * "00" goes through the encrypted-field helper; the rest counts as a plain password. An "01"
 * prefix alone proves nothing, since a plain password may begin that way, so the checks fall back
 * to treating such text as plain unless it opens or is long enough to look sealed. No state is
 * kept between calls, and only validation changes its argument.
 */
#include "libs/qmz_common/src/config/permanent_password/permanent_password.h"

#include <sodium.h>

#include "libs/qmz_common/src/helpers/base64.h"
#include "libs/qmz_common/src/helpers/sodium.h"
#include "libs/qmz_common/src/helpers/utf8.h"
#include "libs/qmz_common/src/log/log.h"
#include "libs/qmz_common/src/password_security/password_security.h"

namespace qmz_common::config::permanent_password {

namespace {

constexpr const char* kTarget = "qmz_common::config::permanent_password";

// Judges by shape without opening anything. "0123" is not sealed: the "23" left after the prefix
// cannot decode to more than 15 bytes.
bool looks_sealed_hash_storage(std::string_view storage) {
  if (storage.size() <= 2 || !storage.starts_with("01")) return false;
  auto decoded = base64_decode(storage.substr(2));
  return decoded && decoded->size() > 15;
}

}  // namespace

PasswordHash hash_permanent_password(std::string_view password, std::string_view salt) {
  ensure_sodium();
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(password.data()),
                            password.size());
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(salt.data()),
                            salt.size());
  PasswordHash hash;
  crypto_hash_sha256_final(&state, hash.data());
  // The hash state is derived from the password, so it is wiped before the stack memory is reused.
  sodium_memzero(&state, sizeof state);
  return hash;
}

std::string hash_text(const PasswordHash& hash) { return "00" + base64_encode(hash); }

std::optional<PasswordHash> decode_hash_text(std::string_view text) {
  if (text.size() <= 1 || !text.starts_with("00")) return std::nullopt;
  // The prefix test above guarantees two characters, so substr(2) cannot throw; for the bare "00"
  // it gives an empty view.
  auto decoded = base64_decode(text.substr(2));
  if (!decoded || decoded->size() != 32) return std::nullopt;
  PasswordHash hash;
  std::copy(decoded->begin(), decoded->end(), hash.begin());
  return hash;
}

HashStorageLayer decrypt_hash_storage(std::string_view storage) {
  if (storage.size() > 2 && storage.starts_with("01")) {
    if (auto sealed = base64_decode(storage.substr(2))) {
      if (auto inner = symmetric_crypt(*sealed, false)) {
        std::string text = utf8_lossy({reinterpret_cast<const char*>(inner->data()), inner->size()});
        // The opened buffer holds the hash text; it is wiped once the copy in `text` exists.
        sodium_memzero(inner->data(), inner->size());
        return {std::move(text), true};
      }
    }
  }
  return {std::string(storage), false};
}

std::optional<PasswordHash> decode_hash_storage(std::string_view storage) {
  if (storage.size() <= 1 || !storage.starts_with("01")) return std::nullopt;
  const HashStorageLayer layer = decrypt_hash_storage(storage);
  if (!layer.opened) return std::nullopt;
  return decode_hash_text(layer.inner);
}

bool is_damaged_hash_storage(std::string_view storage) {
  return looks_sealed_hash_storage(storage) && !decrypt_hash_storage(storage).opened;
}

bool is_password_storage_usable(std::string_view storage, std::string_view salt) {
  if (storage.empty()) return false;
  // Three outcomes for "01": it opens and the inner text decides, it looks sealed but stays shut
  // and is refused, or it is an ordinary password and goes on to the check below.
  if (storage.starts_with("01")) {
    const HashStorageLayer layer = decrypt_hash_storage(storage);
    if (layer.opened) {
      if (decode_hash_text(layer.inner)) return !salt.empty();
      LOG_ERROR(kTarget, "Permanent password storage looks current but cannot be decoded as a hash");
      return false;
    }
    if (looks_sealed_hash_storage(storage)) {
      LOG_ERROR(kTarget, "Permanent password storage looks current but cannot be decoded as a hash");
      return false;
    }
  }
  const DecryptedField field = decrypt_str_or_original(storage, "00");
  // Refused here is only text of two or more characters that begins "00" and that the helper
  // neither decrypted nor marked for storing again.
  if (storage.size() == 1 || field.decrypted || field.store_again || !storage.starts_with("00"))
    return true;
  LOG_ERROR(kTarget, "Permanent password storage looks encrypted but cannot be decrypted");
  return false;
}

Result<> validate_password_storage(Config& config) {
  const std::string& storage = config.password;
  if (storage.size() <= 1) return {};
  if (storage.starts_with("00")) {
    DecryptedField field = decrypt_str_or_original(storage, "00");
    if (field.decrypted) {
      // `storage` refers to this same string, so it must not be read as the old text after the
      // assignment.
      config.password = std::move(field.value);
      return {};
    }
    if (looks_encrypted(storage)) return fail("Invalid permanent password encrypted hash storage");
    return {};
  }
  const HashStorageLayer layer = decrypt_hash_storage(storage);
  // Sealed storage that does not open passes validation unchanged, which lets it be kept for a
  // later attempt.
  if (!layer.opened) return {};
  // The salt is checked before the inner text, so storage with both problems reports the missing
  // salt.
  if (config.salt.empty()) return fail("Permanent password hash storage requires a non-empty salt");
  if (!decode_hash_text(layer.inner)) return fail("Invalid permanent password encrypted hash storage");
  return {};
}

bool same_hash(const PasswordHash& a, const PasswordHash& b) noexcept {
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qmz_common::config::permanent_password
