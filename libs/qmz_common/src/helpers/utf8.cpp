#include "libs/qmz_common/src/helpers/utf8.h"

namespace qmz_common {

namespace {

// The sequence at p: its length and whether it is a whole valid character. An invalid
// one has the length of its maximal ill-formed subpart (at least 1).
struct Sequence {
  int length;
  bool valid;
};

Sequence sequence_at(const unsigned char* p, const unsigned char* end) noexcept {
  const unsigned char c = *p;
  if (c < 0x80) return {1, true};
  int len;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  if (end - p < 2 || p[1] < lo || p[1] > hi) return {1, false};
  for (int i = 2; i < len; ++i)
    if (end - p <= i || (p[i] & 0xC0) != 0x80) return {i, false};
  return {len, true};
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const Sequence s = sequence_at(p, end);
    if (!s.valid) return false;
    p += s.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = begin + bytes.size();
  const auto* run = begin;  // start of the valid bytes not yet copied
  const auto* p = begin;
  auto flush = [&] {
    out.append(bytes.substr(static_cast<std::size_t>(run - begin), static_cast<std::size_t>(p - run)));
  };
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const Sequence s = sequence_at(p, end);
    if (!s.valid) {
      flush();
      out += "\xEF\xBF\xBD";
      run = p + s.length;
    }
    p += s.length;
  }
  flush();
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // A value that is no Unicode scalar (a surrogate, or above U+10FFFF) cannot be
  // written as UTF-8; it goes out as the replacement character.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace qmz_common
