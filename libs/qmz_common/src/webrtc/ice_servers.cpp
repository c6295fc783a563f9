#include "libs/qmz_common/src/webrtc/ice_servers.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "build_settings.h"
#include "libs/qmz_common/src/helpers/utf8.h"
#include "libs/qmz_common/src/json/writer.h"
#include "libs/qmz_common/src/log/log.h"
#include "libs/qmz_common/src/log/outside_text.h"
#include "libs/qmz_common/src/webrtc/endpoint.h"

namespace qmz_common::webrtc {

namespace {

// The code point that starts at s[i] and its length, or nothing for a byte that
// starts no valid sequence.
std::optional<std::pair<char32_t, std::size_t>> decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size() || !is_valid_utf8(s.substr(i, len))) return std::nullopt;
  char32_t cp = len == 1 ? b0 : b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return std::pair(cp, len);
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  while (!s.empty()) {
    const auto cp = decode_at(s, 0);
    if (!cp || !is_white_space(cp->first)) break;
    s.remove_prefix(cp->second);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    const auto cp = decode_at(s, start);
    if (!cp || start + cp->second != s.size() || !is_white_space(cp->first)) break;
    s.remove_suffix(cp->second);
  }
  return s;
}

// What the URL rules do before parsing: C0 controls and spaces off both ends, tab,
// LF and CR out of the middle.
std::string preprocess(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  std::string out;
  for (char c : s)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

void percent_encode_byte(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 15]);
}

// Percent-encodes C0 controls and everything above "~" (and `extra` characters).
std::string percent_encode(std::string_view s, std::string_view extra = {}) {
  std::string out;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E || extra.find(c) != std::string_view::npos) percent_encode_byte(out, b);
    else out.push_back(c);
  }
  return out;
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return utf8_lossy(out);
}

// Decimal digits only (empty: no port); nothing when not a port.
std::optional<std::optional<unsigned>> url_port(std::string_view text) {
  if (text.empty()) return std::optional<unsigned>();
  unsigned value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return std::optional<unsigned>(value);
}

// The port of the opaque form: an optional "+" and one or more digits, at most 65535.
std::optional<unsigned> opaque_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  auto port = url_port(text);
  if (!port) return std::nullopt;
  return *port;
}

// "[addr]" in the compressed form of the URL rules (lower-case hex, the longest run
// of two or more zero pieces written "::"), or nothing when not an IPv6 address.
std::optional<std::string> ipv6_host(std::string_view inner) {
  in6_addr addr{};
  if (!inet_pton(AF_INET6, std::string(inner).c_str(), &addr)) return std::nullopt;
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = addr.s6_addr[2 * i] << 8 | addr.s6_addr[2 * i + 1];
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out.append(i == 0 ? "::" : ":");
      i += best_len - 1;
      continue;
    }
    out.append(fmt::format("{:x}", pieces[i]));
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

constexpr std::string_view kForbiddenHost{"\0\t\n\r #/:<>?@[\\]^|", 17};

// For a log record: hides whatever stands before the last "@" of a text that may carry
// credentials, and escapes the rest (it comes from the options).
std::string masked(std::string_view text) {
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos) return log::escaped(text);
  return "***" + log::escaped(text.substr(at));
}

struct Parsed {
  std::string scheme, host, username, password;
  unsigned port = kDefaultIcePort;
};

// The authority form "//[user[:pass]@]host[:port][/...]"; nothing when the URL rules
// refuse it.
std::optional<Parsed> parse_authority(std::string scheme, std::string_view rest) {
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const std::size_t at = authority.rfind('@');
  const std::string_view userinfo = at == std::string_view::npos ? std::string_view() : authority.substr(0, at);
  const std::string_view hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
  Parsed out{std::move(scheme), {}, {}, {}};
  std::string_view host_text, port_text;
  if (hostport.starts_with('[')) {
    const std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host_text = hostport.substr(0, close + 1);
    const std::string_view after = hostport.substr(close + 1);
    if (!after.empty() && after[0] != ':') return std::nullopt;
    if (!after.empty()) port_text = after.substr(1);
    auto ip = ipv6_host(host_text.substr(1, host_text.size() - 2));
    if (!ip) return std::nullopt;
    out.host = std::move(*ip);
  } else {
    const std::size_t colon = hostport.find(':');
    host_text = hostport.substr(0, colon);
    if (colon != std::string_view::npos) {
      if (host_text.empty()) return std::nullopt;
      port_text = hostport.substr(colon + 1);
    }
    if (at != std::string_view::npos && host_text.empty()) return std::nullopt;
    if (host_text.find_first_of(kForbiddenHost) != std::string_view::npos) return std::nullopt;
    out.host = percent_encode(host_text);
  }
  const auto port = url_port(port_text);
  if (!port) return std::nullopt;
  if (*port) out.port = **port;
  const std::size_t colon = userinfo.find(':');
  out.username = percent_decode(userinfo.substr(0, colon));
  if (colon != std::string_view::npos) out.password = percent_decode(userinfo.substr(colon + 1));
  return out;
}

// The opaque form "host", "host:port" or "[addr]:port"; nothing when skipped (a
// warning is logged where the rules say so).
std::optional<Parsed> parse_opaque(std::string scheme, std::string_view rest) {
  std::string path = rest.starts_with('/')
                         ? percent_encode(rest.substr(0, rest.find_first_of("?#")), " \"<>`{}")
                         : percent_encode(rest.substr(0, rest.find_first_of("?#")));
  Parsed out{std::move(scheme), {}, {}, {}};
  if (path.empty()) return std::nullopt;
  if (path.starts_with('[')) {
    const std::size_t close = path.find(']');
    if (close == std::string::npos) return std::nullopt;
    out.host = path.substr(0, close + 1);
    const std::string_view after = std::string_view(path).substr(close + 1);
    if (after.starts_with(':'))
      if (auto port = opaque_port(after.substr(1))) out.port = *port;
    return out;
  }
  const std::size_t colons = std::count(path.begin(), path.end(), ':');
  if (colons >= 2) {
    LOG_WARN(kLogTarget, "Ignoring ICE server {}: bracket IPv6 literals as [addr]:port", masked(path));
    return std::nullopt;
  }
  const std::size_t colon = path.find(':');
  if (colon == std::string::npos || colon == 0) {
    out.host = path;
    return out;
  }
  const auto port = opaque_port(std::string_view(path).substr(colon + 1));
  if (!port) {
    LOG_WARN(kLogTarget, "Ignoring ICE server {}: invalid port", masked(path));
    return std::nullopt;
  }
  out.host = path.substr(0, colon);
  out.port = *port;
  return out;
}

std::optional<IceServer> parse_entry(std::string_view entry) {
  const std::string url = preprocess(trim_white_space(entry));
  if (url.empty() || !is_alpha(url[0])) return std::nullopt;
  std::size_t i = 1;
  while (i < url.size() && (is_alpha(url[i]) || is_digit(url[i]) || url[i] == '+' || url[i] == '-' || url[i] == '.'))
    ++i;
  if (i >= url.size() || url[i] != ':') return std::nullopt;
  std::string scheme = url.substr(0, i);
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (scheme != "stun" && scheme != "stuns" && scheme != "turn" && scheme != "turns") return std::nullopt;
  const std::string_view rest = std::string_view(url).substr(i + 1);
  auto parsed = rest.starts_with("//") ? parse_authority(std::move(scheme), rest.substr(2))
                                       : parse_opaque(std::move(scheme), rest);
  if (!parsed || parsed->host.empty()) return std::nullopt;
  if (parsed->scheme.starts_with("turn") && (parsed->username.empty() || parsed->password.empty())) {
    LOG_WARN(kLogTarget,
             "Ignoring TURN server without credentials: {}:{}:{} (use {}://user:pass@host:port)",
             parsed->scheme, masked(parsed->host), parsed->port, parsed->scheme);
    return std::nullopt;
  }
  return IceServer{{fmt::format("{}:{}:{}", parsed->scheme, parsed->host, parsed->port)},
                   std::move(parsed->username),
                   std::move(parsed->password)};
}

}  // namespace

IceServer builtin_stun_entry() {
  IceServer entry;
  for (const char* url : build_settings::kStunServers) entry.urls.emplace_back(url);
  return entry;
}

std::vector<IceServer> parse_ice_servers(std::string_view option) {
  std::vector<IceServer> out;
  bool has_stun = false;
  for (;;) {
    const std::size_t comma = option.find(',');
    if (auto entry = parse_entry(option.substr(0, comma))) {
      const std::string& url = entry->urls.front();
      has_stun = has_stun || url.starts_with("stun:") || url.starts_with("stuns:");
      out.push_back(std::move(*entry));
    }
    if (comma == std::string_view::npos) break;
    option.remove_prefix(comma + 1);
  }
  if (!has_stun) out.insert(out.begin(), builtin_stun_entry());
  return out;
}

std::string ice_server_json(const IceServer& server) {
  std::string out = "{\"urls\":[";
  for (std::size_t i = 0; i < server.urls.size(); ++i) {
    if (i) out.push_back(',');
    json::write_string(out, server.urls[i]);
  }
  out.append("],\"username\":");
  json::write_string(out, server.username);
  out.append(",\"credential\":");
  json::write_string(out, server.credential);
  out.push_back('}');
  return out;
}

}  // namespace qmz_common::webrtc
