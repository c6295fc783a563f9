/*
 * Builds one-time passwords from the current options and keeps one in memory behind a guard.
 * Option changes reach the kept password only when update_temporary_password replaces it.
 */
#include "libs/qmz_common/src/config/temporary_password.h"

#include <cstdint>

#include <sodium.h>

#include "libs/qmz_common/src/config/options.h"
#include "libs/qmz_common/src/helpers/sodium.h"

namespace qmz_common::config {

std::string random_string(std::size_t length, std::string_view table) {
  ensure_sodium();
  std::string out;
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    std::uint64_t value;
    randombytes_buf(&value, sizeof value);
    // The 32 characters divide 2^64 evenly. With ten digits the remainder is 6, so 0 to 5 each get
    // one more of the 2^64 values, a negligible difference.
    out.push_back(table[value % table.size()]);
  }
  return out;
}

std::string generate_temporary_password() {
  const std::string length_option = get_option("temporary-password-length");
  const std::size_t length = length_option == "10" ? 10 : length_option == "8" ? 8 : 6;
  const bool numeric = get_option("allow-numeric-one-time-password") == "Y";
  return random_string(length, numeric ? NUMERIC_ALPHABET : PASSWORD_ALPHABET);
}

Guarded<std::string>& TEMPORARY_PASSWORD() {
  // Allocated and not freed, so the password stays usable while other static objects are
  // destroyed.
  static auto& password = *new Guarded<std::string>(generate_temporary_password());
  return password;
}

void update_temporary_password() {
  std::string fresh = generate_temporary_password();
  TEMPORARY_PASSWORD().set(std::move(fresh));
}

std::string get_temporary_password() { return TEMPORARY_PASSWORD().get(); }

bool is_hide_cm_allowed() {
  return get_option("approve-mode") == "password" &&
         get_option("verification-method") == "use-permanent-password" &&
         get_option("allow-hide-cm") == "Y";
}

}  // namespace qmz_common::config
