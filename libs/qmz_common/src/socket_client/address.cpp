/*
 * Takes apart and rebuilds "host:port" text, including bracketed IPv6. A private split serves the
 * two functions that need host and port apart; it tries the IPv6 pattern first, because such text
 * holds more colons than the one before the port. Text that does not split yields nothing from one
 * of them and comes back unchanged from the other. Adding a default port needs no split and goes
 * by the pattern and the presence of a colon.
 */
#include "libs/qmz_common/src/socket_client/address.h"

#include <charconv>
#include <vector>

namespace qmz_common {

namespace {

bool is_hex(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Hex groups of 1 to 4 digits separated by runs of 1 or 2 colons, starting and ending
// with a group, with at least two colons in all.
bool is_ipv6_body(std::string_view s) noexcept {
  std::size_t i = 0, colons = 0;
  bool first = true;
  while (true) {
    std::size_t digits = 0;
    while (i < s.size() && is_hex(s[i])) ++i, ++digits;
    if (digits < 1 || digits > 4) return false;
    // 1::2 passes with two colons, while a:80 has only one and is left to be read as a host and a
    // port.
    if (i == s.size()) return !first && colons >= 2;
    std::size_t run = 0;
    while (i < s.size() && s[i] == ':') ++i, ++run;
    if (run < 1 || run > 2) return false;
    colons += run;
    first = false;
  }
}

bool all_digits(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

bool is_octet(std::string_view s) noexcept {
  if (s.size() < 1 || s.size() > 3 || !all_digits(s)) return false;
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v <= 255;
}

// Empty parts are kept, so "a::b" split at ":" gives "a", "" and "b". The parts are views and must
// not outlive the text behind `s`.
std::vector<std::string_view> split_all(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  while (true) {
    const auto at = s.find(sep, from);
    if (at == std::string_view::npos) break;
    parts.push_back(s.substr(from, at - from));
    from = at + sep.size();
  }
  parts.push_back(s.substr(from));
  return parts;
}

struct Split {
  std::string_view host;  // without the closing bracket of a bracketed text
  std::int32_t port;
  bool bracketed;
};

// The split shared by the three functions; nullopt also for a bare IPv6 address.
std::optional<Split> split(std::string_view text) {
  if (matches_ipv6_address_pattern(text)) {
    if (!text.starts_with('[')) return std::nullopt;
    // "[1::2]:80" falls into "[1::2" and "80": the opening bracket stays with the host and the
    // closing one goes with the separator.
    const auto parts = split_all(text, "]:");
    if (parts.size() != 2) return std::nullopt;
    const auto port = parse_port_i32(parts[1]);
    if (!port || *port <= 0) return std::nullopt;
    return Split{parts[0], *port, true};
  }
  if (text.find(':') == std::string_view::npos) return std::nullopt;
  const auto parts = split_all(text, ":");
  if (parts.size() != 2) return std::nullopt;
  const auto port = parse_port_i32(parts[1]);
  // Zero and negative ports are refused here, because the parser itself accepts them.
  if (!port || *port <= 0) return std::nullopt;
  return Split{parts[0], *port, false};
}

}  // namespace

bool matches_ipv6_address_pattern(std::string_view text) noexcept {
  if (is_ipv6_body(text)) return true;
  if (!text.starts_with('[')) return false;
  const auto close = text.find(']');
  if (close == std::string_view::npos) return false;
  const auto rest = text.substr(close + 1);
  return is_ipv6_body(text.substr(1, close - 1)) && rest.starts_with(':') &&
         all_digits(rest.substr(1));
}

bool matches_ipv4_address_pattern(std::string_view text) noexcept {
  const auto colon = text.find(':');
  if (colon != std::string_view::npos && !all_digits(text.substr(colon + 1))) return false;
  const auto parts = split_all(text.substr(0, colon), ".");
  if (parts.size() != 4) return false;
  for (auto p : parts)
    if (!is_octet(p)) return false;
  return true;
}

std::optional<std::int32_t> parse_port_i32(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (!all_digits(text)) return std::nullopt;
  // Read with the sign so that -2147483648 fits.
  std::int64_t v = 0;
  // Checking after each digit keeps v below 2^35, so a text of any length cannot overflow it.
  for (char c : text) {
    v = v * 10 + (c - '0');
    if (v > 2147483648LL) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > 2147483647LL) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

std::optional<std::pair<std::string, std::int32_t>> split_host_port(std::string_view text) {
  const auto s = split(text);
  if (!s) return std::nullopt;
  std::string host(s->host);
  if (s->bracketed) host.push_back(']');
  return std::pair{std::move(host), s->port};
}

std::string offset_port(std::string_view text, std::int32_t offset) {
  const auto s = split(text);
  if (!s) return std::string(text);
  // Unsigned addition wraps where signed overflow would be undefined. The sum is not held to a
  // port range: "host:80" with -100 gives "host:-20".
  const auto port = static_cast<std::int32_t>(static_cast<std::uint32_t>(s->port) +
                                              static_cast<std::uint32_t>(offset));
  std::string out(s->host);
  out += s->bracketed ? "]:" : ":";
  out += std::to_string(port);
  return out;
}

// "host" with 21 gives "host:21" and "1::2" gives "[1::2]:21". Other text with a colon is returned
// as it is, even if no port follows the colon.
std::string with_default_port(std::string_view text, std::int32_t port) {
  if (matches_ipv6_address_pattern(text)) {
    if (text.starts_with('[')) return std::string(text);
    return "[" + std::string(text) + "]:" + std::to_string(port);
  }
  if (text.find(':') != std::string_view::npos) return std::string(text);
  return std::string(text) + ":" + std::to_string(port);
}

}  // namespace qmz_common
