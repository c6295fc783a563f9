/*
 * Extracts a host from a server text and tests it against a domain. is_public_server_host chains
 * the two steps: server_host yields the host, and host_in_domain compares it byte for byte, so the
 * domain has to be lower case already.
 */
#include "libs/qmz_common/src/helpers/server_host.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "build_settings.h"

namespace qmz_common {

namespace {

std::optional<std::string> url_host(std::string_view text) {
  auto parsed = boost::urls::parse_uri(boost::core::string_view(text.data(), text.size()));
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  std::string host = parsed->host();
  if (host.empty()) return std::nullopt;
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return host;
}

}  // namespace

std::optional<std::string> server_host(std::string_view text) {
  auto host = url_host(text);
  // "rs.example.org:21116" first parses with "rs.example.org" as its scheme and no authority, so
  // only this retry finds the host.
  if (!host) host = url_host("http://" + std::string(text));
  if (!host) return std::nullopt;
  if (host->ends_with('.')) host->pop_back();
  return host;
}

bool host_in_domain(std::string_view host, std::string_view domain) noexcept {
  if (host == domain) return true;
  // The strict size check keeps the index below from wrapping.
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

bool is_public_server_host(std::string_view text) {
  const auto host = server_host(text);
  return host && host_in_domain(*host, build_settings::kPublicRendezvousDomain);
}

}  // namespace qmz_common
