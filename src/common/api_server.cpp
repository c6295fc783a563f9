#include "src/common/api_server.h"

#include <algorithm>
#include <charconv>
#include <regex>

#include <fmt/format.h>

#include "build_settings.h"
#include "libs/qmz_common/src/config/app_name.h"

namespace libvantorel::common {

namespace {

bool is_edition_name(std::string_view name) {
  return name == "q8Molk" || name == "q8Tarnvale" || name == "q8Prell";
}

}  // namespace

bool matches_ipv6_pattern(std::string_view text) {
  static const std::regex pattern(
      R"(^((([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4})|(\[([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4}\]:\d+))$)");
  const std::string s(text);
  if (!std::regex_match(s, pattern)) return false;
  // "cafe:8080" has the pattern's shape but is a host and its port.
  const std::string_view address = s.starts_with('[') ? std::string_view(s).substr(0, s.find(']')) : s;
  return std::count(address.begin(), address.end(), ':') >= 2;
}

std::string offset_port(std::string_view text, int delta) {
  const auto colon = text.rfind(':');
  if (colon == text.npos) return std::string(text);
  const std::string_view host = text.substr(0, colon);
  // A bare IPv6 address has colons but no port.
  if (host.find(':') != host.npos && !(host.starts_with('[') && host.ends_with(']'))) return std::string(text);
  const std::string_view port = text.substr(colon + 1);
  long value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value <= 0) return std::string(text);
  return fmt::format("{}:{}", host, value + delta);
}

std::string string_or_default_server(std::string_view text) { return std::string(text); }

std::string get_builtin_option(std::string_view key) {
  return qmz_common::config::BUILTIN_SETTINGS().read([&](const qmz_common::config::SettingsMap& m) {
    auto it = m.find(std::string(key));
    return it == m.end() ? std::string() : it->second;
  });
}

std::string api_server_url(std::string_view api, std::string_view custom) {
  if (api.empty() && is_edition_name(qmz_common::config::app_name())) return {};
  if (qmz_common::config::no_register_device()) return {};
  std::string url;
  if (!api.empty()) {
    url = api;
  } else {
    const std::string s = string_or_default_server(custom);
    if (s.empty()) {
      url = build_settings::kApiServer;
    } else if (const std::string lowered = offset_port(s, -2); lowered != s) {
      url = "http://" + lowered;
    } else if (matches_ipv6_pattern(s) && !s.starts_with('[')) {
      url = fmt::format("http://[{}]:{}", s, API_PORT);
    } else {
      url = fmt::format("http://{}:{}", s, API_PORT);
    }
  }
  if (url.ends_with('/')) url.pop_back();
  if (url.size() >= 6 && url.starts_with("https") && url.ends_with(":21114")) {
    if (get_builtin_option("allow-https-21114") == "Y") return url;
    for (auto at = url.find(":21114"); at != url.npos; at = url.find(":21114")) url.erase(at, 6);
  }
  return url;
}

}  // namespace libvantorel::common
