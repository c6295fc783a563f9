// Version texts as comparable numbers: "1.5.3" -> 1005030, "1.2.3-4" -> 1002034.
// Each dotted part weighs 1000 times the next, the last part counts ten times, and a
// number after the first "-" is added. Texts that are not numbers count as 0; the
// arithmetic wraps like two's-complement 64-bit. Parts above 999 spill into the part
// before them, so the number does not order releases: is_newer_version does.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qmz_common {

std::int64_t get_version_number(std::string_view version) noexcept;

// A stable display version "MAJOR.MINOR.PATCH": three parts of one or more ASCII
// digits, each 0 to 65535 (leading zeros allowed). None for any other text.
std::optional<std::array<std::uint32_t, 3>> display_version_parts(std::string_view version) noexcept;

// `candidate` is a later release than `current`: major, then minor, then patch. A text
// that is not a stable display version is never later, nor is anything later than it.
bool is_newer_version(std::string_view candidate, std::string_view current) noexcept;

}  // namespace qmz_common
