// Standard padded base64 (RFC 4648 alphabet, "=" fill, no line breaks). Decoding is
// strict: every character must belong to the alphabet (no white space is skipped),
// the fill is required, and the bits that the fill leaves over must be zero, so each
// byte string has exactly one text. OpenSSL's table-driven codec does the work.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qmz_common {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace qmz_common
