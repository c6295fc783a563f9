// The one-time (temporary) password and the approval test that hides the connection
// manager. Random texts for one-time passwords and salts come from libsodium's secure
// generator: PASSWORD_ALPHABET (the digits 2-9 and the lower-case letters without
// "l" and "o", so 0, 1, l and o never occur) or, with "allow-numeric-one-time-password"
// "Y", the ten digits. TEMPORARY_PASSWORD lives only in memory.
// Needs: get_option, libsodium. Errors: none.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "libs/qmz_common/src/helpers/guarded.h"

namespace qmz_common::config {

inline constexpr std::string_view PASSWORD_ALPHABET = "23456789abcdefghijkmnpqrstuvwxyz";
inline constexpr std::string_view NUMERIC_ALPHABET = "0123456789";

// `length` characters of `table` (which must not be empty), each from the next
// 64-bit random value reduced modulo the table's size.
std::string random_string(std::size_t length, std::string_view table);

// The current one-time password, created on first use.
Guarded<std::string>& TEMPORARY_PASSWORD();
// 10 or 8 characters when "temporary-password-length" is exactly "10" or "8", else 6.
std::string generate_temporary_password();
void update_temporary_password();
std::string get_temporary_password();

// "approve-mode" is "password", "verification-method" is "use-permanent-password" and
// "allow-hide-cm" is "Y", read in this order and only while the earlier ones hold.
bool is_hide_cm_allowed();

}  // namespace qmz_common::config
