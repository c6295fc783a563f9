// Standard padded base64 (RFC 4648 alphabet, "=" fill, no line breaks), through
// libsodium. Decoding is strict: no character is ignored, the fill is required, and
// the whole text must be consumed.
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
