#include "libs/qmz_common/src/proxy/url.h"

#include <arpa/inet.h>

#include <array>
#include <cstdio>
#include <vector>

namespace qmz_common {

namespace {

bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_hex(char c) noexcept {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
int hex_value(char c) noexcept {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) noexcept {
  return default_port(scheme).has_value() || scheme == "file";
}

void percent_encode_into(std::string& out, unsigned char c) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%%%02X", c);
  out += buf;
}

bool in_userinfo_set(unsigned char c) noexcept {
  if (c < 0x20 || c > 0x7E) return true;
  switch (c) {
    case ' ': case '"': case '#': case '<': case '>': case '?': case '`': case '{':
    case '}': case '/': case ':': case ';': case '=': case '@': case '[': case '\\':
    case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

std::string encode_userinfo(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (in_userinfo_set(c)) percent_encode_into(out, c);
    else out.push_back(static_cast<char>(c));
  }
  return out;
}

bool is_forbidden_host(unsigned char c) noexcept {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain(unsigned char c) noexcept {
  return is_forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7F;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  while (true) {
    const auto at = s.find('.', from);
    if (at == std::string_view::npos) break;
    parts.push_back(s.substr(from, at - from));
    from = at + 1;
  }
  parts.push_back(s.substr(from));
  return parts;
}

bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  if (last.size() >= 2 && last[0] == '0' && lower(last[1]) == 'x') {
    for (char c : last.substr(2))
      if (!is_hex(c)) return false;
    return true;
  }
  return false;
}

std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && lower(s[1]) == 'x') {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    else if (is_digit(c) && c - '0' < radix) d = c - '0';
    else return std::nullopt;
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFFFull) return std::nullopt;  // far beyond any valid address
  }
  return v;
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  const std::size_t n = numbers.size();
  if (numbers.back() >= (1ull << (8 * (5 - n)))) return std::nullopt;
  std::uint64_t v = numbers.back();
  for (std::size_t i = 0; i + 1 < n; ++i) v += numbers[i] << (8 * (3 - i));
  return std::to_string((v >> 24) & 255) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

std::optional<std::string> parse_ipv6(std::string_view inner) {
  std::array<std::uint8_t, 16> bytes{};
  if (::inet_pton(AF_INET6, std::string(inner).c_str(), bytes.data()) != 1) return std::nullopt;
  std::array<std::uint16_t, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // The first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", pieces[i]);
    out += buf;
    if (i != 7) out += ":";
  }
  out += "]";
  return out;
}

struct HostResult {
  std::optional<std::string> host;
  UrlError error = UrlError::EmptyHost;
};

HostResult parse_host(std::string_view text, bool special) {
  if (text.starts_with('[')) {
    if (!text.ends_with(']')) return {std::nullopt, UrlError::InvalidIpv6Address};
    auto v6 = parse_ipv6(text.substr(1, text.size() - 2));
    if (!v6) return {std::nullopt, UrlError::InvalidIpv6Address};
    return {v6};
  }
  if (!special) {
    std::string out;
    for (unsigned char c : text) {
      if (is_forbidden_host(c)) return {std::nullopt, UrlError::InvalidDomainCharacter};
      if (c < 0x20 || c > 0x7E) percent_encode_into(out, c);
      else out.push_back(static_cast<char>(c));
    }
    return {out};
  }
  if (text.empty()) return {std::nullopt, UrlError::EmptyHost};
  const std::string decoded = percent_decode(text);
  std::string domain;
  for (unsigned char c : decoded) {
    if (c >= 0x80) return {std::nullopt, UrlError::IdnaError};
    if (is_forbidden_domain(c)) return {std::nullopt, UrlError::InvalidDomainCharacter};
    domain.push_back(lower(static_cast<char>(c)));
  }
  if (domain.empty()) return {std::nullopt, UrlError::EmptyHost};
  if (ends_in_a_number(domain)) {
    auto v4 = parse_ipv4(domain);
    if (!v4) return {std::nullopt, UrlError::InvalidIpv4Address};
    return {v4};
  }
  return {domain};
}

UrlParse failed(UrlError e) { return UrlParse{std::nullopt, e}; }

}  // namespace

std::string_view url_error_text(UrlError e) noexcept {
  switch (e) {
    case UrlError::EmptyHost: return "empty host";
    case UrlError::IdnaError: return "invalid international domain name";
    case UrlError::InvalidPort: return "invalid port number";
    case UrlError::InvalidIpv4Address: return "invalid IPv4 address";
    case UrlError::InvalidIpv6Address: return "invalid IPv6 address";
    case UrlError::InvalidDomainCharacter: return "invalid domain character";
    case UrlError::RelativeUrlWithoutBase: return "relative URL without a base";
  }
  return "invalid URL";
}

std::string_view url_error_name(UrlError e) noexcept {
  switch (e) {
    case UrlError::EmptyHost: return "EmptyHost";
    case UrlError::IdnaError: return "IdnaError";
    case UrlError::InvalidPort: return "InvalidPort";
    case UrlError::InvalidIpv4Address: return "InvalidIpv4Address";
    case UrlError::InvalidIpv6Address: return "InvalidIpv6Address";
    case UrlError::InvalidDomainCharacter: return "InvalidDomainCharacter";
    case UrlError::RelativeUrlWithoutBase: return "RelativeUrlWithoutBase";
  }
  return "Unknown";
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::optional<std::uint16_t> Url::port_or_known_default() const {
  if (port) return port;
  return default_port(scheme);
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || (password && !password->empty())) {
      out += username;
      if (password && !password->empty()) out += ":" + *password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
    if (path.empty() && is_special(scheme)) out += "/";
  }
  out += path;
  return out;
}

UrlParse parse_url(std::string_view input) {
  // Leading and trailing C0 controls and spaces go, and so do tabs and newlines.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string s;
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') s.push_back(c);

  if (s.empty() || !is_alpha(s[0])) return failed(UrlError::RelativeUrlWithoutBase);
  std::size_t i = 1;
  while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.'))
    ++i;
  if (i == s.size() || s[i] != ':') return failed(UrlError::RelativeUrlWithoutBase);
  Url url;
  for (char c : std::string_view(s).substr(0, i)) url.scheme.push_back(lower(c));
  std::string_view rest = std::string_view(s).substr(i + 1);
  const bool special = is_special(url.scheme);

  std::string_view authority;
  if (special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    const auto end = rest.find_first_of("/\\?#");
    authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto end = rest.find_first_of("/?#");
    authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  } else {
    url.path = std::string(rest);
    return UrlParse{std::move(url)};
  }
  url.path = std::string(rest);

  std::string_view hostport = authority;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    hostport = authority.substr(at + 1);
    const auto colon = userinfo.find(':');
    url.username = encode_userinfo(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) url.password = encode_userinfo(userinfo.substr(colon + 1));
    if (hostport.empty()) return failed(UrlError::EmptyHost);
  }

  std::string_view host_text = hostport, port_text;
  bool has_port = false;
  if (hostport.starts_with('[')) {
    const auto close = hostport.find(']');
    if (close == std::string_view::npos) return failed(UrlError::InvalidIpv6Address);
    host_text = hostport.substr(0, close + 1);
    const auto after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return failed(UrlError::InvalidPort);
      port_text = after.substr(1);
      has_port = true;
    }
  } else if (const auto colon = hostport.find(':'); colon != std::string_view::npos) {
    host_text = hostport.substr(0, colon);
    port_text = hostport.substr(colon + 1);
    has_port = true;
  }
  if (has_port && !port_text.empty()) {
    std::uint32_t v = 0;
    for (char c : port_text) {
      if (!is_digit(c)) return failed(UrlError::InvalidPort);
      v = v * 10 + static_cast<std::uint32_t>(c - '0');
      if (v > 65535) return failed(UrlError::InvalidPort);
    }
    if (default_port(url.scheme) != static_cast<std::uint16_t>(v))
      url.port = static_cast<std::uint16_t>(v);
  }
  if (special && host_text.empty()) return failed(UrlError::EmptyHost);
  auto host = parse_host(host_text, special);
  if (!host.host) return failed(host.error);
  url.host = std::move(host.host);
  return UrlParse{std::move(url)};
}

}  // namespace qmz_common
