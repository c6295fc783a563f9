/*
 * Reads version texts in two separate ways. get_version_number is lenient: it folds the dotted
 * parts before the first dash into one weighted number, and a part that parse_or_zero cannot read
 * in full counts as 0. display_version_parts is strict, and is_newer_version compares two of its
 * results, giving false when either text is refused.
 */
#include "libs/qmz_common/src/helpers/version.h"

#include <charconv>

namespace qmz_common {

namespace {

std::int64_t parse_or_zero(std::string_view s) noexcept {
  // from_chars takes no leading plus, so one is dropped here; "+-5" keeps its plus and counts as
  // 0, not -5.
  if (s.size() > 1 && s.front() == '+' && s[1] != '-') s.remove_prefix(1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return v;
}

std::int64_t wrap_add(std::int64_t a, std::int64_t b) noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

std::int64_t wrap_mul(std::int64_t a, std::int64_t b) noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

}  // namespace

std::int64_t get_version_number(std::string_view version) noexcept {
  const std::size_t dash = version.find('-');
  const std::string_view head = version.substr(0, dash);
  std::int64_t n = 0;
  std::int64_t last = 0;
  std::size_t pos = 0;
  while (true) {
    const std::size_t dot = head.find('.', pos);
    last = parse_or_zero(head.substr(pos, dot == head.npos ? head.npos : dot - pos));
    n = wrap_add(wrap_mul(n, 1000), last);
    if (dot == head.npos) break;
    pos = dot + 1;
  }
  // The last part already weighs 1, so nine more make ten: for "1.5.3", 1005003 + 27 = 1005030.
  n = wrap_add(n, wrap_mul(9, last));
  if (dash != version.npos) {
    const std::string_view rest = version.substr(dash + 1);
    n = wrap_add(n, parse_or_zero(rest.substr(0, rest.find('-'))));
  }
  return n;
}

std::optional<std::array<std::uint32_t, 3>> display_version_parts(std::string_view version) noexcept {
  std::array<std::uint32_t, 3> parts{};
  std::size_t index = 0;
  std::size_t digits = 0;
  for (const char c : version) {
    if (c == '.') {
      if (digits == 0 || ++index == parts.size()) return std::nullopt;
      digits = 0;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    parts[index] = parts[index] * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so the 32-bit value never exceeds 65535 * 10 + 9.
    if (parts[index] > 65535) return std::nullopt;
    ++digits;
  }
  if (digits == 0 || index != parts.size() - 1) return std::nullopt;
  return parts;
}

bool is_newer_version(std::string_view candidate, std::string_view current) noexcept {
  const auto a = display_version_parts(candidate);
  const auto b = display_version_parts(current);
  return a && b && *a > *b;
}

}  // namespace qmz_common
