/*
 * Works out the base URL of the API server from two option texts. An explicit address wins;
 * otherwise the rendezvous server text, or its fallback, supplies the host, and its port is
 * lowered by two or API_PORT is added. Both ways end in the same clean-up of the URL's end. The
 * app name and settings are read at each call, so the answer can change between calls.
 */
#include "src/common/api_server.h"

#include <algorithm>

#include <fmt/format.h>

#include "build_settings.h"
#include "libs/qmz_common/src/config/app_name.h"
#include "libs/qmz_common/src/config/rendezvous.h"
#include "libs/qmz_common/src/socket_client/address.h"

namespace libvantorel::common {

namespace {

bool is_edition_name(std::string_view name) {
  return name == "q8Molk" || name == "q8Tarnvale" || name == "q8Prell";
}

}  // namespace

namespace {

// S with its port lowered when it carries one above 0 (host:port or [IPv6]:port), the
// port read like every other port text; otherwise unchanged, a bare IPv6 address
// included. The address module's offset_port follows the IPv6 pattern, which a
// bracketed "::1" does not match.
std::string offset_port(std::string_view text, int delta) {
  const auto colon = text.rfind(':');
  if (colon == text.npos) return std::string(text);
  const std::string_view host = text.substr(0, colon);
  // Several colons without brackets mean a bare IPv6 address, whose last group must not be taken
  // for a port.
  if (host.find(':') != host.npos && !(host.starts_with('[') && host.ends_with(']'))) return std::string(text);
  const std::string_view port = text.substr(colon + 1);
  const auto value = qmz_common::parse_port_i32(port);
  if (!value || *value <= 0) return std::string(text);
  return fmt::format("{}:{}", host, *value + delta);
}

}  // namespace

std::string string_or_default_server(std::string_view text) {
  if (!text.empty()) return std::string(text);
  return qmz_common::config::RENDEZVOUS_SERVER_FALLBACK().get();
}

std::string get_builtin_option(std::string_view key) {
  return qmz_common::config::BUILTIN_SETTINGS().read([&](const qmz_common::config::SettingsMap& m) {
    auto it = m.find(std::string(key));
    return it == m.end() ? std::string() : it->second;
  });
}

std::string api_server_url(std::string_view api, std::string_view custom) {
  if (api.empty() && is_edition_name(qmz_common::config::app_name())) return {};
  // Unlike the edition check above, this one also overrules an explicit address.
  if (qmz_common::config::no_register_device()) return {};
  std::string url;
  if (!api.empty()) {
    url = api;
  } else {
    // offset_port hands back its input when it finds no usable port, so the comparison below also
    // tells whether there was one.
    const std::string s = string_or_default_server(custom);
    if (s.empty()) {
      url = build_settings::kApiServer;
    } else if (const std::string lowered = offset_port(s, -2); lowered != s) {
      url = "http://" + lowered;
    } else if (qmz_common::matches_ipv6_address_pattern(s) && !s.starts_with('[')) {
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
