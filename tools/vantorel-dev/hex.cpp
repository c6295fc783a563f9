/*
 * Turns bytes into hexadecimal text and back, and makes the digests and test patterns that
 * commands print or send. read_hex_lines feeds each input line through parse_hex_line and hands
 * the bytes on, stopping at the first bad line; sha256_hex prints its digest through to_hex. No
 * state is kept between calls.
 */
#include "tools/vantorel-dev/hex.h"

#include <openssl/sha.h>

#include <cstdio>
#include <string>

namespace vantorel_dev {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  return to_hex(digest);
}

std::vector<std::uint8_t> pattern_bytes(std::size_t len, unsigned seed) {
  std::vector<std::uint8_t> bytes(len);
  // 251 is prime and below 256, so the pattern does not line up with power-of-two blocks and
  // misplaced pieces tend to show. Length 3 with seed 250 gives 250, 0, 1.
  for (std::size_t i = 0; i < len; ++i) bytes[i] = static_cast<std::uint8_t>((i + seed) % 251);
  return bytes;
}

HexBytes parse_hex_line(std::string_view line) {
  HexBytes out;
  // std::getline leaves the '\r' of a CRLF line in place.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // An empty line passes, since 0 is even, and spells zero bytes without an error.
  if (line.size() % 2 != 0) {
    out.error = "odd number of hexadecimal digits";
    return out;
  }
  out.bytes.reserve(line.size() / 2);
  for (std::size_t i = 0; i < line.size(); i += 2) {
    const int hi = hex_value(line[i]), lo = hex_value(line[i + 1]);
    if (hi < 0 || lo < 0) {
      out.error = "not hexadecimal";
      // Drops the bytes read so far, so a failed line never carries a partial result.
      out.bytes.clear();
      return out;
    }
    // "6f" gives 6 * 16 + 15 = 111.
    out.bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

bool read_hex_lines(std::istream& in, const std::function<bool(std::vector<std::uint8_t>&)>& take) {
  std::string line;
  int line_no = 0;
  while (std::getline(in, line)) {
    ++line_no;
    HexBytes parsed = parse_hex_line(line);
    if (!parsed.error.empty()) {
      std::fprintf(stderr, "error: line %d: %s\n", line_no, parsed.error.c_str());
      return false;
    }
    if (!take(parsed.bytes)) return false;
  }
  return true;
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
