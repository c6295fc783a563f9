/*
 * Converts between bytes and base64 text on top of OpenSSL's block functions. Decoding checks the
 * text against a table built at compile time before OpenSSL sees it, then trims the bytes that
 * stem from the fill.
 */
#include "libs/qmz_common/src/helpers/base64.h"

#include <openssl/evp.h>

#include <array>

namespace qmz_common {

namespace {

// The value of each alphabet character, -1 for every other byte.
constexpr std::array<std::int8_t, 256> kValues = [] {
  std::array<std::int8_t, 256> v{};
  v.fill(-1);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    v[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return v;
}();

// char may be signed, so without the cast a byte above 127 would give an index outside the table.
std::int8_t value_of(char c) { return kValues[static_cast<unsigned char>(c)]; }

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  // Four characters for each started group of three bytes, plus the terminating NUL that
  // EVP_EncodeBlock writes: 4 bytes need 9, and n is then 8.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::vector<std::uint8_t>();
  const std::size_t fill = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  const std::size_t data_chars = text.size() - fill;
  // "=" has no value in the table, so a misplaced one fails here, as in "Zg=a".
  for (std::size_t i = 0; i < data_chars; ++i)
    if (value_of(text[i]) < 0) return std::nullopt;
  // The last character before the fill carries 4 (two "=") or 2 (one "=") unused bits.
  if (fill > 0 && (value_of(text[data_chars - 1]) & (fill == 2 ? 0x0F : 0x03)) != 0)
    return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  if (EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size())) < 0)
    return std::nullopt;
  out.resize(out.size() - fill);
  return out;
}

}  // namespace qmz_common
