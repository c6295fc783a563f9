#include "tools/vantorel-dev/hex.h"

namespace vantorel_dev {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

HexBytes parse_hex_line(std::string_view line) {
  HexBytes out;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() % 2 != 0) {
    out.error = "odd number of hexadecimal digits";
    return out;
  }
  out.bytes.reserve(line.size() / 2);
  for (std::size_t i = 0; i < line.size(); i += 2) {
    const int hi = hex_value(line[i]), lo = hex_value(line[i + 1]);
    if (hi < 0 || lo < 0) {
      out.error = "not hexadecimal";
      out.bytes.clear();
      return out;
    }
    out.bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace vantorel_dev
