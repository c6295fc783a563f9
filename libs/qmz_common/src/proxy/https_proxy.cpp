/*
 * Picks a TLS back-end for an open proxy connection, runs the TLS handshake and CONNECT over it,
 * and works through the fallbacks when that fails. https_proxy_tunnel reads the caches once and
 * hands over to the library or the native path; the library path may call itself one more time and
 * may end in the native one, which has no fallback. Both paths go through tls_and_connect, which
 * consumes the socket, so a further try needs a new connection. Step failures travel inside
 * StepOutcome, while an error around it means the deadline and ends the attempts.
 */
#include "libs/qmz_common/src/proxy/https_proxy.h"

#include "libs/qmz_common/src/log/log.h"
#include "libs/qmz_common/src/tls/tls_cache.h"
#include "libs/qmz_common/src/tls/tls_config.h"
#include "libs/qmz_common/src/tls/tls_stream.h"

namespace qmz_common {

namespace {

constexpr const char* kLog = "qmz_common::proxy";
using asio::ip::tcp;
using tls::TlsType;

// Keeps a failed step apart from an expired deadline: the failure sits in `tunnel` while the
// Result around it still holds a value, so the caller can go on to a fallback.
struct StepOutcome {
  ProxyResult<std::unique_ptr<ByteStream>> tunnel;
  bool certificate_rejected = false;
};

StepOutcome failed(ProxyError e, bool rejected = false) {
  return StepOutcome{std::unexpected(std::move(e)), rejected};
}

// TLS of `type` to the proxy, then CONNECT inside it. The outer error is only the
// deadline's.
Task<Result<StepOutcome>> tls_and_connect(tcp::socket socket, TlsType type, bool accept_invalid,
                                          const Proxy& proxy, const TunnelTarget& target) {
  // Besides the server name check, this picks how TLS failures are wrapped: IoError for the
  // library, NativeTlsError for the system service.
  const bool library = type == TlsType::LibraryTls;
  auto name = proxy_host_text(proxy);
  if (!name) co_return failed(std::move(name.error()));
  if (library && !tls::parse_server_name(*name))
    co_return failed(ProxyError::resolution_failed("invalid dns name"));
  auto config = tls::tls_config_for(type, accept_invalid);
  if (!config) {
    if (library) co_return failed(ProxyError::io(Error(ErrorKind::Other, config.error().message())));
    co_return failed(ProxyError::native_tls(config.error().message()));
  }
  auto session = co_await tls::tls_connect(std::make_unique<TcpByteStream>(std::move(socket)),
                                           *config, *name);
  if (!session) {
    auto& e = session.error();
    co_return failed(library ? ProxyError::io(std::move(e.error)) : ProxyError::native_tls(e.error.message()),
                     e.certificate_rejected);
  }
  // A refused CONNECT leaves certificate_rejected false: a 407 reply cannot lead to the retry that
  // accepts invalid certificates, though it can still lead to the native back-end.
  auto tunnel = co_await http_connect_tunnel(std::move(*session), proxy, target);
  co_return StepOutcome{std::move(tunnel)};
}

// A time-out ends the chain whatever the cancelled step made of it.
bool tunnel_made(const Result<StepOutcome>& r) { return r && r->tunnel.has_value(); }

Result<TcpEndpoint> local_of(const tcp::socket& socket) {
  boost::system::error_code ec;
  TcpEndpoint local = socket.local_endpoint(ec);
  if (ec) return std::unexpected(error_from(ec));
  return local;
}

}  // namespace

// Calls itself at most once: the retry sets accept_invalid, and the branch that retries runs only
// while that is none.
Task<Result<ProxyTunnel>> https_proxy_connect_library(HttpsProxyAttempt attempt,
                                                      std::optional<tcp::socket> stream) {
  if (!stream) {
    auto fresh = co_await connect_to_proxy(attempt.proxy, attempt.proxy_addr, attempt.local_addr);
    if (!fresh) co_return std::unexpected(fresh.error());
    stream.emplace(std::move(*fresh));
  }
  // Must be read before the socket is moved into the step below, after which `stream` no longer
  // holds the connection.
  auto local = local_of(*stream);
  if (!local) co_return std::unexpected(local.error());
  // None and false both give false here, but the retry test further down tells them apart: a
  // cached false rules the retry out, none allows it.
  const bool accept = attempt.accept_invalid == true;
  auto out = co_await timeout_after_ms(
      tls_and_connect(std::move(*stream), TlsType::LibraryTls, accept, attempt.proxy, attempt.target),
      attempt.proxy.timeout_ms, tunnel_made);
  if (!out) co_return std::unexpected(out.error());
  if (out->tunnel) {
    tls::record_tls_choice(attempt.cache_url, TlsType::LibraryTls, accept);
    co_return ProxyTunnel{std::move(*out->tunnel), *local};
  }
  ProxyError error = std::move(out->tunnel.error());
  // Only a rejected certificate may be retried accepting invalid ones; after any other
  // failure nothing was decided about the certificate and the flag reads as false.
  if (!attempt.accept_invalid && out->certificate_rejected) {
    LOG_WARN(kLog,
             "HTTPS proxy connection failed with the built-in TLS library, retrying accepting "
             "invalid certificates");
    attempt.accept_invalid = true;
    co_return co_await https_proxy_connect_library(std::move(attempt), std::nullopt);
  }
  if (!attempt.type_was_cached) {
    LOG_WARN(kLog,
             "HTTPS proxy connection failed with the built-in TLS library, retrying with the "
             "system TLS service");
    auto fresh = co_await connect_to_proxy(attempt.proxy, attempt.proxy_addr, attempt.local_addr);
    if (!fresh) co_return std::unexpected(fresh.error());
    // Passes the flag as the cache gave it, not the true set for the retry: with none cached, this
    // attempt starts with accept false even after a library attempt that had it true.
    co_return co_await https_proxy_connect_native(attempt.proxy, attempt.cache_url, attempt.target,
                                                  std::move(*fresh), attempt.initial_accept_invalid);
  }
  LOG_ERROR(kLog, "Failed to connect to the HTTPS proxy server: {}.", error.debug());
  co_return std::unexpected(error.to_error());
}

// Takes `proxy`, `cache_url` and `target` by reference across suspensions, so the caller must keep
// them alive until the task ends; the callers here do so by awaiting it directly.
Task<Result<ProxyTunnel>> https_proxy_connect_native(const Proxy& proxy, const std::string& cache_url,
                                                     const TunnelTarget& target, tcp::socket stream,
                                                     std::optional<bool> accept_invalid) {
  auto local = local_of(stream);
  if (!local) co_return std::unexpected(local.error());
  const bool accept = accept_invalid == true;
  auto out = co_await timeout_after_ms(
      tls_and_connect(std::move(stream), TlsType::NativeTls, accept, proxy, target), proxy.timeout_ms,
      tunnel_made);
  if (!out) co_return std::unexpected(out.error());
  if (!out->tunnel) co_return std::unexpected(out->tunnel.error().to_error());
  tls::record_tls_choice(cache_url, TlsType::NativeTls, accept);
  co_return ProxyTunnel{std::move(*out->tunnel), *local};
}

Task<Result<ProxyTunnel>> https_proxy_tunnel(const Proxy& proxy, const TunnelTarget& target,
                                             TcpEndpoint proxy_addr, TcpEndpoint local,
                                             tcp::socket stream) {
  auto address = proxy_address_text(proxy);
  if (!address) co_return std::unexpected(address.error().to_error());
  std::string cache_url = "https://" + *address;
  const auto type = tls::cached_tls_type(cache_url);
  const auto flag = tls::cached_accept_invalid_certs(cache_url);
  // An empty cache entry matches neither this test nor the next one and so goes to the library
  // path.
  if (type == TlsType::NativeTls)
    co_return co_await https_proxy_connect_native(proxy, cache_url, target, std::move(stream), flag);
  if (type == TlsType::Plain) co_return fail("Unreachable, TlsType::Plain in HTTPS proxy");
  // The flag goes in twice: the first copy may be changed by the retry, the second stays as cached
  // for the native fallback.
  HttpsProxyAttempt attempt{proxy,      std::move(cache_url), target, proxy_addr,
                            local,      type == TlsType::LibraryTls, flag, flag};
  co_return co_await https_proxy_connect_library(std::move(attempt), std::move(stream));
}

}  // namespace qmz_common
