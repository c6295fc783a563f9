// The permanent password and its salt in Config: the setter writes only hash storage
// (a salt of 32 PASSWORD_ALPHABET characters is made when there is none), the salt
// setter refuses to replace the salt that a hash storage depends on, and the verifier
// is the 32-byte value that stands for the current permanent password (stored, or the
// preset "password"/"salt" of HARD_SETTINGS when nothing is stored). Hashes are
// compared in constant time.
// Needs: CONFIG, HARD_SETTINGS, BUILTIN_SETTINGS, the permanent-password checks.
// Errors: none returned; refusals and failed saves are logged and answered with false.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "libs/qmz_common/src/config/permanent_password/permanent_password.h"

namespace qmz_common::config {

// False when changing the permanent password is disabled, the storage cannot be built
// or the new storage cannot be saved (memory then keeps the old one); true otherwise (also when the password is the preset and nothing is stored).
bool set_permanent_password(std::string_view password);
// (storage, salt) of the in-memory record.
std::pair<std::string, std::string> get_permanent_password_storage_and_salt();
bool has_permanent_password();
// (password, salt) of HARD_SETTINGS, empty texts when missing.
std::pair<std::string, std::string> get_preset_permanent_password();
bool has_preset_permanent_password();
bool is_permanent_password_preset();

std::string get_salt();
// False when the salt is refused (hash storage depends on the current, non-empty salt)
// or cannot be saved; true when `salt` is the salt in force afterwards.
bool set_salt(std::string salt);
// Whether set_salt would apply `salt` now; nothing is logged or changed.
bool salt_change_allowed(std::string_view salt);

struct PasswordVerifier {
  permanent_password::PasswordHash verifier;
  std::string salt;
};
// `stored_form`: the storage is as the file holds it, so an encrypted plain password
// is opened first.
std::optional<PasswordVerifier> permanent_password_verifier(std::string_view storage,
                                                            std::string_view salt,
                                                            bool stored_form);
bool permanent_password_update_needed(std::string_view candidate);

}  // namespace qmz_common::config
