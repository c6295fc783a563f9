// Hexadecimal lines of the developers' driver: "6162" is the bytes "ab".
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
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
// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
// LEN bytes of the test pattern: byte i is (i + SEED) mod 251.
std::vector<std::uint8_t> pattern_bytes(std::size_t len, unsigned seed);

// Reads hexadecimal lines up to the end of `in`, handing the bytes of each to `take`
// (which returns false to stop). A line that spells no bytes stops the reading with
// "error: line N: REASON" on standard error. False when stopped either way.
bool read_hex_lines(std::istream& in, const std::function<bool(std::vector<std::uint8_t>&)>& take);

}  // namespace vantorel_dev
