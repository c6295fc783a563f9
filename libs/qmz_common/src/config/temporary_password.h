// Random texts for one-time passwords and salts, drawn from libsodium's secure
// generator: PASSWORD_ALPHABET (the digits 2-9 and the lower-case letters without
// "l" and "o", so 0, 1, l and o never occur) and the ten digits for numeric
// one-time passwords.
// Needs: libsodium. Errors: none.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qmz_common::config {

inline constexpr std::string_view PASSWORD_ALPHABET = "23456789abcdefghijkmnpqrstuvwxyz";
inline constexpr std::string_view NUMERIC_ALPHABET = "0123456789";

// `length` characters of `table` (which must not be empty), each from the next
// 64-bit random value reduced modulo the table's size.
std::string random_string(std::size_t length, std::string_view table);

}  // namespace qmz_common::config
