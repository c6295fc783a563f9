/*
 * Remembers for each host which TLS back-end was chosen and whether invalid certificates were
 * accepted. Recording and look-up both reduce the URL to its key through tls_cache_key, so URLs
 * that differ only in scheme, path or user share an entry. Plain URLs are answered without the
 * maps and are never recorded.
 */
#include "libs/qmz_common/src/tls/tls_cache.h"

#include "libs/qmz_common/src/config/options.h"

namespace qmz_common::tls {

Guarded<std::unordered_map<std::string, TlsType>>& TLS_TYPE_CACHE() {
  // Allocated once and never freed, so the map can still be used while other static objects are
  // destroyed at exit.
  static auto& v = *new Guarded<std::unordered_map<std::string, TlsType>>();
  return v;
}

Guarded<std::unordered_map<std::string, bool>>& TLS_ACCEPT_INVALID_CACHE() {
  static auto& v = *new Guarded<std::unordered_map<std::string, bool>>();
  return v;
}

bool is_plain_url(std::string_view url) noexcept {
  return url.starts_with("ws://") || url.starts_with("http://");
}

std::string_view tls_cache_key(std::string_view url) noexcept {
  if (const auto scheme = url.find("://"); scheme != url.npos) url.remove_prefix(scheme + 3);
  // The authority ends the URL's host part; an '@' in the path, query or fragment
  // must not pick the key.
  url = url.substr(0, url.find_first_of("/?#"));
  // The last '@' counts, since user data may hold one itself: "a@b@host:2" gives "host:2".
  if (const auto at = url.rfind('@'); at != url.npos) url.remove_prefix(at + 1);
  return url;
}

namespace {

template <class Map>
auto lookup(const Guarded<Map>& cache, std::string_view key)
    -> std::optional<typename Map::mapped_type> {
  return cache.read([&](const Map& m) -> std::optional<typename Map::mapped_type> {
    // Heterogeneous look-up would spare this copy; the maps are tiny and the key short.
    auto it = m.find(std::string(key));
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
}

}  // namespace

std::optional<TlsType> cached_tls_type(std::string_view url) {
  if (is_plain_url(url)) return TlsType::Plain;
  return lookup(TLS_TYPE_CACHE(), tls_cache_key(url));
}

std::optional<bool> cached_accept_invalid_certs(std::string_view url) {
  // Checked before the cache, so a recorded true has no effect while the option is off.
  if (config::get_option("allow-insecure-tls-fallback") != "Y") return false;
  if (is_plain_url(url)) return false;
  return lookup(TLS_ACCEPT_INVALID_CACHE(), tls_cache_key(url));
}

void record_tls_choice(std::string_view url, TlsType type, bool accept_invalid) {
  if (is_plain_url(url)) return;
  const std::string key(tls_cache_key(url));
  TLS_TYPE_CACHE().write([&](auto& m) { m[key] = type; });
  TLS_ACCEPT_INVALID_CACHE().write([&](auto& m) { m[key] = accept_invalid; });
}

void reset_tls_caches() {
  TLS_TYPE_CACHE().write([](auto& m) { m.clear(); });
  TLS_ACCEPT_INVALID_CACHE().write([](auto& m) { m.clear(); });
}

}  // namespace qmz_common::tls
