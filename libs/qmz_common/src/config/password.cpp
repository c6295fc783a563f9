/*
 * Keeps the permanent password as sealed hash text next to its salt in Config, and falls back to
 * the preset pair of HARD_SETTINGS when nothing is stored. Both setters make their checks and
 * edits inside one change_config callback, so password and salt are judged and changed together. A
 * hash is only good with the salt it was made with: setting a password therefore fills in a
 * missing salt first, and the salt setter looks at the stored form before it acts. The verifier
 * turns either source into a hash and a salt, and a candidate is checked by hashing it with that
 * salt.
 */
#include "libs/qmz_common/src/config/password.h"

#include <sodium.h>

#include "libs/qmz_common/src/config/app_name.h"
#include "libs/qmz_common/src/config/config.h"
#include "libs/qmz_common/src/config/temporary_password.h"
#include "libs/qmz_common/src/helpers/base64.h"
#include "libs/qmz_common/src/log/log.h"
#include "libs/qmz_common/src/password_security/password_security.h"

namespace qmz_common::config {

namespace {

constexpr const char* kTarget = "qmz_common::config";
using permanent_password::decode_hash_storage;
using permanent_password::decode_hash_text;
using permanent_password::hash_permanent_password;
using permanent_password::same_hash;

std::string new_salt() { return random_string(32, PASSWORD_ALPHABET); }

// A preset without a salt is a plain password. With a salt it must decode as hash text, and the
// candidate is hashed with the preset's salt, not the one in Config; a preset that does not decode
// matches nothing.
bool equals_preset(std::string_view password) {
  const auto [preset, preset_salt] = get_preset_permanent_password();
  if (password.empty() || preset.empty()) return false;
  if (preset_salt.empty()) return password == preset;
  auto hash = decode_hash_text(preset);
  return hash && same_hash(hash_permanent_password(password, preset_salt), *hash);
}

// "01" + base64 of the sealed hash text; nothing when sealing fails.
std::optional<std::string> hash_storage(std::string_view password, std::string_view salt) {
  const std::string text = permanent_password::hash_text(hash_permanent_password(password, salt));
  auto sealed = symmetric_crypt({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, true);
  if (!sealed) return std::nullopt;
  return "01" + base64_encode(*sealed);
}

// Nothing stored, or a storage that is not (and cannot be) hash storage: a plain
// password, one that decrypts, or one that is stored again in another form.
bool salt_independent_storage(const std::string& storage) noexcept {
  if (storage.empty()) return true;
  // The prefix alone decides, before any decoding, so a damaged "01" value still holds its salt in
  // place.
  if (storage.starts_with("01")) return false;
  const DecryptedField field = decrypt_str_or_original(storage, "00");
  return field.decrypted || field.store_again || storage.size() == 1;
}

}  // namespace

bool set_permanent_password(std::string_view password) {
  if (is_change_permanent_password_disabled()) return false;
  // The shortcut holds only while nothing is stored: a stored password takes precedence over the
  // preset, so going back to the preset's text then has to be written like any other password.
  if (equals_preset(password) &&
      CONFIG().read([](const Config& c) noexcept { return c.password.empty(); }))
    return true;
  // The callback answers false both for "nothing to change" and for "could not build"; this flag
  // keeps the two apart for the return value.
  bool refused = false;
  const Result<bool> changed = change_config([&](Config& c) noexcept {
    std::string storage;
    if (!password.empty()) {
      // Making the salt in the same callback puts it into the same save as the hash that needs it.
      // An empty password skips this block, so removal leaves the salt alone.
      if (c.salt.empty()) c.salt = new_salt();
      auto built = hash_storage(password, c.salt);
      if (!built) {
        LOG_ERROR(kTarget, "Failed to compute permanent password storage; refusing update");
        refused = true;
        return false;
      }
      storage = std::move(*built);
    }
    if (storage == c.password) return false;
    c.password = std::move(storage);
    return true;
  });
  // A password that could not be saved is not in force.
  return !refused && changed.has_value();
}

std::pair<std::string, std::string> get_permanent_password_storage_and_salt() {
  return CONFIG().read([](const Config& c) noexcept { return std::pair{c.password, c.salt}; });
}

bool has_permanent_password() {
  const auto [storage, salt] = get_permanent_password_storage_and_salt();
  // A stored value decides alone: if it is unusable the answer is false, even when a preset
  // exists.
  if (!storage.empty()) return permanent_password::is_password_storage_usable(storage, salt);
  return has_preset_permanent_password();
}

std::pair<std::string, std::string> get_preset_permanent_password() {
  return HARD_SETTINGS().read([](const SettingsMap& m) noexcept {
    auto value = [&](const char* key) {
      auto it = m.find(key);
      return it == m.end() ? std::string() : it->second;
    };
    return std::pair{value("password"), value("salt")};
  });
}

bool has_preset_permanent_password() {
  const auto [preset, preset_salt] = get_preset_permanent_password();
  if (preset.empty()) return false;
  return preset_salt.empty() || decode_hash_text(preset).has_value();
}

bool is_permanent_password_preset() {
  return CONFIG().read([](const Config& c) noexcept { return c.password.empty(); }) &&
         has_preset_permanent_password();
}

// A getter that may write: with no salt in Config it makes one and passes it to set_salt, which
// does not refuse while the current salt is empty.
std::string get_salt() {
  std::string salt = CONFIG().read([](const Config& c) noexcept { return c.salt; });
  if (!salt.empty()) return salt;
  salt = new_salt();
  set_salt(salt);
  return salt;
}

bool set_salt(std::string salt) {
  bool refused = false;
  const Result<bool> changed = change_config([&](Config& c) noexcept {
    // Tested first, so giving the current salt again is no refusal even under hash storage.
    if (salt == c.salt) return false;
    if (!salt_independent_storage(c.password)) {
      // Hash storage (or what may be one) depends on the salt it was made with.
      if (!c.salt.empty()) {
        LOG_ERROR(kTarget, "Refusing to set salt because permanent password is hashed");
        refused = true;
        return false;
      }
      LOG_WARN(kTarget, "Salt is empty but permanent password is hashed and salt is empty");
    }
    c.salt = std::move(salt);
    return true;
  });
  return !refused && changed.has_value();
}

bool salt_change_allowed(std::string_view salt) {
  return CONFIG().read([&](const Config& c) noexcept {
    // Mirrors the conditions in set_salt without its logging; a change to one must be made in the
    // other.
    return salt == c.salt || c.salt.empty() || salt_independent_storage(c.password);
  });
}

std::optional<PasswordVerifier> permanent_password_verifier(std::string_view storage,
                                                            std::string_view salt,
                                                            bool stored_form) {
  std::string text(storage);
  if (stored_form && text.size() > 1 && text.starts_with("00")) {
    DecryptedField field = decrypt_str_or_original(text, "00");
    // Text that does not decrypt stays as it is, so a plain password that happens to begin with
    // "00" still works.
    if (field.decrypted) text = std::move(field.value);
  }
  // Also tested after decryption: a field that opens to an empty text falls through to the preset.
  if (!text.empty()) {
    if (!permanent_password::is_password_storage_usable(text, salt)) return std::nullopt;
    if (auto hash = decode_hash_storage(text)) return PasswordVerifier{*hash, std::string(salt)};
    return PasswordVerifier{hash_permanent_password(text, salt), std::string(salt)};
  }
  const auto [preset, preset_salt] = get_preset_permanent_password();
  if (preset.empty()) return std::nullopt;
  // A plain preset is hashed with the caller's salt, while a hashed preset brings its own, so
  // callers must hash candidates with the returned salt.
  if (preset_salt.empty())
    return PasswordVerifier{hash_permanent_password(preset, salt), std::string(salt)};
  auto hash = decode_hash_text(preset);
  if (!hash) return std::nullopt;
  return PasswordVerifier{*hash, preset_salt};
}

bool permanent_password_update_needed(std::string_view candidate) {
  if (is_change_permanent_password_disabled()) return false;
  const auto [storage, salt] = get_permanent_password_storage_and_salt();
  // Stored passwords are not compared with the candidate: even the same password counts as a
  // change.
  if (!storage.empty()) return true;
  if (candidate.empty()) return false;
  // Empty storage steers the verifier to the preset, the only password that can be in force here.
  auto verifier = permanent_password_verifier("", salt, false);
  if (!verifier) return true;
  return !same_hash(hash_permanent_password(candidate, verifier->salt), verifier->verifier);
}

}  // namespace qmz_common::config
