// Every HTTP(S) client of the service. A client is built for one call and holds only
// settings: each request runs on libcurl easy handles of its own with a fresh
// connection, so nothing is pooled across calls. The asynchronous flavour runs its
// transfers on the caller's runtime (one libcurl multi handle per runtime, driven by
// the runtime's own sockets and timer); the blocking one on the calling thread.
//
// - Proxy: only the configured one (get_socks), never the environment's proxy
//   variables (NO_PROXY included). A configured proxy that cannot be applied makes a
//   client that fails every request with the logged text, instead of a client that
//   goes out directly.
// - TLS: NativeTls is the system TLS service (the system trust store, libcurl's own
//   checks); LibraryTls the built-in library (built-in and system roots, strict names
//   on the SNI name), on every TLS leg, the HTTPS proxy's included. Accepting invalid
//   certificates turns certificate and host-name verification off, on the one leg
//   whose host the choice was made for (tls_cache_url of the request); every other
//   leg (an HTTPS proxy's, a redirect target's) keeps verification on unless its own
//   host is cached as accepting invalid certificates. A refused certificate counts
//   for the fall-backs only on that leg of the first host.
// - Redirects (301, 302, 303, 307, 308) are followed, at most 10, never from https to
//   http; the strict client follows https only. A POST redirected by 301, 302 or 303
//   goes on as a GET without its body; Authorization and Cookie headers stay with
//   their origin. A failure after a redirect is the redirect's, not the transport's.
// - Replies: the body of a response read whole is capped at kMaxReplyBody (the
//   transfer ends when more arrives), the response header at kMaxResponseHeader.
// - Blocking clients time a request out after 30 s; asynchronous ones only when the
//   request says so. A time-out covers every hop of the request.
//
// - A body can also be read as it arrives (HttpClient::open); a request with a stall
//   limit then has no limit on the whole request, only on connecting and on a
//   transfer that stops moving, and a watch of its own may end the transfer.
//
// Errors: HttpError tells transport failures (the request did not complete) from the
// rest, and a refused server certificate from every other transport failure.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/qmz_common/src/config/socks5_server.h"
#include "libs/qmz_common/src/error/error.h"
#include "libs/qmz_common/src/helpers/async.h"
#include "libs/qmz_common/src/tls/tls_cache.h"

namespace libvantorel::qmzs_http {

using qmz_common::Result;
using qmz_common::Task;
using qmz_common::tls::TlsType;

inline constexpr std::chrono::milliseconds kBlockingTimeout{30000};
inline constexpr long kMaxRedirects = 10;
// What a reply read whole may hold, and its header (all lines of all its responses).
inline constexpr std::size_t kMaxReplyBody = std::size_t{1} << 20;
inline constexpr std::size_t kMaxResponseHeader = std::size_t{256} << 10;

std::string_view tls_type_name(TlsType type) noexcept;  // "Plain", "NativeTls", "LibraryTls"

enum class HttpErrorKind { Builder, Transport, Request, Redirect, Body };

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Request;
  std::string url;         // as a log may show it (redact_url_for_log)
  std::string short_text;  // libcurl's error-buffer text
  bool certificate_rejected = false;  // a server certificate was refused

  bool is_transport() const noexcept { return kind == HttpErrorKind::Transport; }
  // "{kind} error for {URL}: {short}"
  std::string detailed() const;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

using HttpOutcome = std::expected<HttpResponse, HttpError>;

// For a body that may take long: a time-out for connecting, and the transfer ends
// when fewer than `min_bytes` arrive within `window`.
struct StallLimit {
  std::chrono::milliseconds connect_timeout{30000};
  long min_bytes = 1;
  std::chrono::seconds window{30};
};

struct HttpRequest {
  std::string method = "GET";  // "GET", "POST", "HEAD"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::chrono::milliseconds> timeout;  // replaces the client's
  std::optional<StallLimit> stall;  // replaces every limit on the whole request
  // A body read as it arrives (HttpClient::open): asked with the body's bytes so far as
  // they arrive, and about once a second while none do. A text ends the transfer: a
  // transport error with that text.
  std::function<std::optional<std::string>(std::uint64_t body_bytes)> watch;
};

// A response whose body is read as it arrives. The transfer runs only while the body
// is read, and ends (a body not read to its end included) when the object goes.
class HttpBodyStream {
 public:
  struct State;
  explicit HttpBodyStream(std::unique_ptr<State> state);
  HttpBodyStream(HttpBodyStream&&) noexcept;
  HttpBodyStream& operator=(HttpBodyStream&&) noexcept;
  ~HttpBodyStream();

  long status() const noexcept;
  // The next bytes of the body: how many (1 or more), 0 at its end, or the error that
  // ended the transfer (a body cut short, a stall, a time-out).
  std::expected<std::size_t, HttpError> read(std::span<std::uint8_t> into);

 private:
  std::unique_ptr<State> state_;
};

using HttpStreamOutcome = std::expected<HttpBodyStream, HttpError>;

// The curl form of a proxy setting.
struct CurlProxy {
  std::string url;  // "http://HOST", "https://HOST" or "socks5://IP:PORT"
  std::string username;
  std::string password;  // basic credentials when both are non-empty
};

// The stored proxy setting as curl's proxy: a text without a scheme is SOCKS5 (port
// 1080 when none is given); credentials of the URL count when it carries a password,
// the setting's replace them when both of its are non-empty. Errors: the text of what
// "Failed to configure proxy: {}" shows.
Result<CurlProxy> curl_proxy_from_setting(const qmz_common::config::Socks5Server& setting);

struct ClientSettings {
  TlsType tls_type = TlsType::LibraryTls;
  bool accept_invalid_certs = false;
  std::optional<CurlProxy> proxy;
  std::string proxy_setting;  // the setting's proxy text, which keys its TLS cache entry
  std::optional<std::chrono::milliseconds> timeout;
  bool https_only = false;
  // Set when the client could not be built as asked: every request fails with it.
  std::optional<std::string> build_error;
};

class HttpClient {
 public:
  explicit HttpClient(ClientSettings settings) : settings_(std::move(settings)) {}
  const ClientSettings& settings() const noexcept { return settings_; }

  // On the calling thread.
  HttpOutcome send(const HttpRequest& request) const;
  // On the caller's runtime (on the blocking pool when that is no io_context). A
  // cancellation of the awaiting task ends the transfer.
  Task<HttpOutcome> send_async(HttpRequest request) const;
  // On the calling thread: the final response's status once its body begins (or the
  // transfer ended), with the body still to read. The body is not capped here: its
  // reader bounds what it keeps.
  HttpStreamOutcome open(const HttpRequest& request) const;

 private:
  ClientSettings settings_;
};

HttpClient create_http_client(TlsType tls_type, bool accept_invalid_certs);
HttpClient create_blocking_http_client(TlsType tls_type, bool accept_invalid_certs);

// The URL whose host and port key the TLS caches for a request: the proxy's URL for
// an "http://" or "ws://" request through an "https://" proxy, else the request URL.
std::string tls_cache_url(std::string_view url,
                          const std::optional<qmz_common::config::Socks5Server>& proxy);
// The same with the proxy setting's text (empty: none).
std::string tls_cache_url(std::string_view url, std::string_view proxy_setting);

// A blocking client proved by a HEAD request to `url`, trying the other TLS settings
// after a transport failure; verification goes off only after a refused certificate.
// Never fails: with every fall-back spent, the last client built.
HttpClient connect_with_tls_fallback(std::string_view url, std::string_view tls_url, TlsType tls_type,
                                     bool cached, std::optional<bool> accept_invalid_certs,
                                     std::optional<bool> fallback_accept_invalid_certs);

// A blocking client for https URLs only, never without verification, following
// redirects to https only. Errors: an unparsable URL, or "Strict HTTP client requires
// HTTPS: {url}".
Result<HttpClient> create_strict_https_client(std::string_view url);

// "404 Not Found": the code and its standard reason phrase (HTTP/2 carries none); a
// code without one alone ("599").
std::string http_status_text(long status);

}  // namespace libvantorel::qmzs_http
