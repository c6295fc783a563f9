// Hexadecimal lines of the developers' driver: "6162" is the bytes "ab".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel_dev {

// The bytes a line spells, or the reason it spells none.
struct HexBytes {
  std::vector<std::uint8_t> bytes;
  std::string error;  // empty when the line was read
};
HexBytes parse_hex_line(std::string_view line);
// Lower-case hexadecimal digits of the bytes.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace vantorel_dev
