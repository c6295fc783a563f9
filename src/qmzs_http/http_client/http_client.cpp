/*
 * Builds HTTP clients from the TLS choice, the certificate flag and the configured proxy, and
 * finds out by probing which TLS type works for a server. Settings are assembled first and then
 * handed to HttpClient, so the plain, blocking and fallback clients share the same proxy handling.
 * The fallback path sends a HEAD request, changes TLS type or certificate checking after a
 * transport failure, and records the combination that worked under a cache key. The strict variant
 * reads that cache first and keeps certificate checking on throughout. Helpers turn errors and
 * status codes into text.
 */
#include "src/qmzs_http/http_client/http_client.h"

#include <memory>
#include <string_view>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "libs/qmz_common/src/config/socks.h"
#include "libs/qmz_common/src/log/log.h"
#include "libs/qmz_common/src/proxy/proxy.h"
#include "src/common/redact_url.h"

namespace libvantorel::qmzs_http {

namespace {

constexpr const char* kTarget = "libvantorel::qmzs_http::http_client";
// The time-out value a parsed proxy carries; the clients' own time-outs apply.
constexpr std::uint64_t kProxyTimeoutMs = 600;

std::string_view kind_name(HttpErrorKind kind) noexcept {
  switch (kind) {
    case HttpErrorKind::Builder: return "builder";
    case HttpErrorKind::Transport: return "transport";
    case HttpErrorKind::Request: return "request";
    case HttpErrorKind::Redirect: return "redirect";
    case HttpErrorKind::Body: return "body";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "request";
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string view(boost::core::string_view v) { return std::string(v.data(), v.size()); }

// The proxy setting is read here, while the settings are built. Without one, the settings go back
// with no proxy; with an unusable one, they carry build_error and no proxy.
ClientSettings configured(TlsType tls_type, bool accept_invalid_certs,
                          std::optional<std::chrono::milliseconds> timeout) {
  ClientSettings s;
  s.tls_type = tls_type;
  // Plain has no certificate to check, so the flag is dropped: Plain with true gives false,
  // NativeTls with true gives true.
  s.accept_invalid_certs = tls_type != TlsType::Plain && accept_invalid_certs;
  s.timeout = timeout;
  const auto socks = qmz_common::config::get_socks();
  if (!socks) return s;
  auto proxy = curl_proxy_from_setting(*socks);
  if (!proxy) {
    LOG_INFO(kTarget, "Failed to configure proxy: {}", proxy.error());
    // Going out directly (or through the environment's proxies) would bypass the
    // setting the user made: every request of this client fails instead.
    s.build_error = fmt::format("Failed to configure proxy: {}", proxy.error().message());
    return s;
  }
  s.proxy = std::move(*proxy);
  s.proxy_setting = socks->proxy;
  return s;
}

}  // namespace

std::string_view tls_type_name(TlsType type) noexcept {
  switch (type) {
    case TlsType::Plain: return "Plain";
    case TlsType::NativeTls: return "NativeTls";
    case TlsType::LibraryTls: return "LibraryTls";
  }
  return "Plain";
}

// A transport error reads "transport error for", then the URL, a colon and the short text.
std::string HttpError::detailed() const { return fmt::format("{} error for {}: {}", kind_name(kind), url, short_text); }

// Parses the setting, adds its credentials, then rebuilds the URL as scheme plus address. A parse
// or address failure comes back as an error, which configured() turns into a build error.
Result<CurlProxy> curl_proxy_from_setting(const qmz_common::config::Socks5Server& setting) {
  auto parsed = qmz_common::parse_proxy_url(setting.proxy, kProxyTimeoutMs);
  if (!parsed) return qmz_common::fail(parsed.error().display());
  // The setting's own credentials count only as a pair; a username without a password is ignored,
  // and whatever the parsed URL carried stays in place.
  if (!setting.username.empty() && !setting.password.empty())
    qmz_common::set_proxy_auth(*parsed, setting.username, setting.password);
  // With its port always written: libcurl's default proxy port is 1080, the scheme's
  // own is meant.
  auto address = qmz_common::proxy_address_text(*parsed);
  if (!address) return qmz_common::fail(address.error().display());
  CurlProxy out;
  switch (parsed->server.kind) {
    case qmz_common::ProxyServer::Kind::Http: out.url = "http://" + *address; break;
    case qmz_common::ProxyServer::Kind::Https: out.url = "https://" + *address; break;
    case qmz_common::ProxyServer::Kind::Socks5: out.url = "socks5://" + *address; break;
  }
  // The same pair rule applies to the parsed result: if either half is empty, both output fields
  // stay unset.
  if (const auto& auth = parsed->server.auth; auth && !auth->username.empty() && !auth->password.empty()) {
    out.username = auth->username;
    out.password = auth->password;
  }
  return out;
}

// Passes no time-out, unlike the blocking variant, which sets kBlockingTimeout.
HttpClient create_http_client(TlsType tls_type, bool accept_invalid_certs) {
  return HttpClient(configured(tls_type, accept_invalid_certs, std::nullopt));
}

HttpClient create_blocking_http_client(TlsType tls_type, bool accept_invalid_certs) {
  return HttpClient(configured(tls_type, accept_invalid_certs, kBlockingTimeout));
}

std::string tls_cache_url(std::string_view url, const std::optional<qmz_common::config::Socks5Server>& proxy) {
  return tls_cache_url(url, proxy ? std::string_view(proxy->proxy) : std::string_view());
}

std::string tls_cache_url(std::string_view url, std::string_view proxy_setting) {
  if ((url.starts_with("ws://") || url.starts_with("http://")) && proxy_setting.starts_with("https://"))
    return std::string(proxy_setting);
  return std::string(url);
}

namespace {

// Each call tries one combination and recurses for the next. The longest run, with both flags open
// and not cached, is four probes: LibraryTls checked, LibraryTls unchecked, NativeTls checked,
// NativeTls unchecked. It ends because a retry sets the flag to true, which closes that branch,
// and NativeTls never leads back to LibraryTls.
HttpClient fallback_chain(std::string_view url, std::string_view tls_url, TlsType tls_type, bool cached,
                          std::optional<bool> accept_invalid_certs,
                          std::optional<bool> fallback_accept_invalid_certs, bool https_only) {
  // Only the TLS type, the cached state and the current flag change between attempts; the key and
  // https_only must stay the same down the chain.
  auto again = [&](TlsType type, bool again_cached, std::optional<bool> accept) {
    return fallback_chain(url, tls_url, type, again_cached, accept, fallback_accept_invalid_certs, https_only);
  };
  // The settings are copied out of a temporary client to reuse the proxy and time-out setup, then
  // https_only is added before the real client is built.
  ClientSettings settings = create_blocking_http_client(tls_type, accept_invalid_certs.value_or(false)).settings();
  settings.https_only = https_only;
  HttpClient client(std::move(settings));
  // A cached choice with a decided fallback flag is used without a probe. If that flag is open,
  // even a cached choice is probed.
  if (cached && fallback_accept_invalid_certs) return client;
  HttpRequest probe;
  probe.method = "HEAD";
  probe.url = std::string(url);
  auto outcome = client.send(probe);
  const std::string shown = common::redact_url_for_log(url);
  if (outcome) {
    LOG_INFO(kTarget, "Successfully connected to server {} with {}", shown, tls_type_name(tls_type));
    // Stored under tls_url, which may be the proxy's URL instead of the one probed.
    qmz_common::tls::record_tls_choice(tls_url, tls_type, accept_invalid_certs.value_or(false));
    return client;
  }
  const HttpError& error = outcome.error();
  // Another TLS type is tried only for transport errors; after any other error the current client
  // is returned and nothing is recorded.
  if (!error.is_transport()) {
    LOG_WARN(kTarget, "Failed to connect to server {} with {}, err: {}.", shown, tls_type_name(tls_type),
             error.short_text);
    return client;
  }
  // Verification goes off only after a refused certificate; any other failure reads
  // an open flag as false.
  const bool may_accept_invalid = !accept_invalid_certs && error.certificate_rejected;
  // Tested before the switch to NativeTls, so a refused certificate is first retried with the same
  // TLS type.
  if (tls_type == TlsType::LibraryTls && may_accept_invalid) {
    LOG_WARN(kTarget,
             "Failed to connect to server {} with LibraryTls: {}, trying again without certificate verification",
             shown, error.detailed());
    return again(TlsType::LibraryTls, cached, true);
  }
  if (tls_type == TlsType::LibraryTls && !cached) {
    LOG_WARN(kTarget, "Failed to connect to server {} with LibraryTls: {}, trying NativeTls", shown,
             error.detailed());
    // The flag starts over from the fallback value: a true gained during the LibraryTls retry is
    // not carried into NativeTls.
    return again(TlsType::NativeTls, false, fallback_accept_invalid_certs);
  }
  if (tls_type == TlsType::NativeTls && may_accept_invalid) {
    LOG_WARN(kTarget,
             "Failed to connect to server {} with NativeTls: {}, trying again without certificate verification",
             shown, error.detailed());
    return again(TlsType::NativeTls, cached, true);
  }
  LOG_ERROR(kTarget, "Failed to connect to server {} with {}, err: {}.", shown, tls_type_name(tls_type),
            error.detailed());
  // The caller gets a client even when every attempt failed; the failure is only logged here.
  return client;
}

}  // namespace

HttpClient connect_with_tls_fallback(std::string_view url, std::string_view tls_url, TlsType tls_type,
                                     bool cached, std::optional<bool> accept_invalid_certs,
                                     std::optional<bool> fallback_accept_invalid_certs) {
  return fallback_chain(url, tls_url, tls_type, cached, accept_invalid_certs, fallback_accept_invalid_certs, false);
}

// Both flags are passed as false instead of left open, so no step of the chain can turn
// verification off. A usable cached entry returns without a probe; otherwise LibraryTls is probed
// first, then NativeTls.
Result<HttpClient> create_strict_https_client(std::string_view url) {
  auto parsed = boost::urls::parse_uri(boost::core::string_view(url.data(), url.size()));
  if (!parsed) return qmz_common::fail(qmz_common::ErrorKind::InvalidInput, parsed.error().message());
  // Schemes are case-insensitive, so "HTTPS" is accepted as well as "https".
  if (lower(view(parsed->scheme())) != "https")
    return qmz_common::fail(qmz_common::ErrorKind::InvalidInput, fmt::format("Strict HTTP client requires HTTPS: {}", url));
  const std::string tls_url = tls_cache_url(url, qmz_common::config::get_socks());
  // Both lookups must use the key that fallback_chain records under.
  const auto type = qmz_common::tls::cached_tls_type(tls_url);
  const auto accept = qmz_common::tls::cached_accept_invalid_certs(tls_url);
  // A cached entry that accepted invalid certificates is never used here.
  if (type && accept == false) return fallback_chain(url, tls_url, *type, true, false, false, true);
  return fallback_chain(url, tls_url, TlsType::LibraryTls, false, false, false, true);
}

namespace {

struct ReasonPhrase {
  long code;
  std::string_view text;
};
constexpr ReasonPhrase kReasonPhrases[] = {
    {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
    {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
    {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
    {208, "Already Reported"}, {226, "IM Used"},
    {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
    {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
    {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
    {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
    {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
    {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
    {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {426, "Upgrade Required"},
    {428, "Precondition Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
    {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
    {510, "Not Extended"}, {511, "Network Authentication Required"},
};

}  // namespace

// Searches the table from the start: 404 gives "404 Not Found", while a code that is not listed,
// such as 299, gives just "299".
std::string http_status_text(long status) {
  for (const auto& [code, text] : kReasonPhrases)
    if (code == status) return fmt::format("{} {}", status, text);
  return std::to_string(status);
}

}  // namespace libvantorel::qmzs_http
