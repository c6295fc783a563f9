// Version texts as comparable numbers: "1.5.3" -> 1005030, "1.2.3-4" -> 1002034.
// Each dotted part weighs 1000 times the next, the last part counts ten times, and a
// number after the first "-" is added. Texts that are not numbers count as 0; the
// arithmetic wraps like two's-complement 64-bit.
#pragma once

#include <cstdint>
#include <string_view>

namespace qmz_common {

std::int64_t get_version_number(std::string_view version) noexcept;

}  // namespace qmz_common
