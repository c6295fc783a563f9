/*
 * Opens a TCP stream to a target, either straight or through the proxy in the settings. The
 * proxied path reads the proxy URL, resolves the proxy's address, interprets the target, connects,
 * and then runs the tunnel set-up that fits the proxy's kind. Each step needs the result of
 * earlier ones, and the first failure ends the path with that step's error. The finished tunnel is
 * wrapped as a framed TCP stream, so callers handle both paths alike.
 */
#include "libs/qmz_common/src/socket_client/connect.h"

#include "libs/qmz_common/src/config/socks.h"
#include "libs/qmz_common/src/log/log.h"
#include "libs/qmz_common/src/proxy/https_proxy.h"
#include "libs/qmz_common/src/proxy/proxy.h"
#include "libs/qmz_common/src/proxy/socks5.h"

namespace qmz_common {

namespace {

constexpr const char* kLog = "qmz_common::proxy";

// Turns the tunnel's own error type into the common one, so that the HTTP and SOCKS5 branches can
// fill the same result. `proxy` and `target` are references and must outlive the task; the caller
// keeps both in its own frame while it waits.
Task<Result<std::unique_ptr<ByteStream>>> http_tunnel(std::unique_ptr<ByteStream> stream,
                                                      const Proxy& proxy,
                                                      const TunnelTarget& target) {
  auto tunnel = co_await http_connect_tunnel(std::move(stream), proxy, target);
  if (!tunnel) co_return std::unexpected(tunnel.error().to_error());
  co_return std::move(*tunnel);
}

// The setting's URL read on the resolver pool: a SOCKS5 host name is resolved there.
Task<Result<Proxy>> parse_setting(const config::Socks5Server& socks, std::uint64_t timeout_ms) {
  // The lookup may outlive this frame (an abandoned wait): it owns its copy.
  auto url = std::make_shared<const std::string>(socks.proxy);
  const auto parse = [url, timeout_ms]() -> Result<Proxy> {
    auto p = parse_proxy_url(*url, timeout_ms);
    if (!p) return std::unexpected(p.error().to_error());
    return std::move(*p);
  };
  auto parsing = run_abandonable(RESOLVER_POOL(), parse);
  co_return co_await std::move(parsing);
}

}  // namespace

// `socks` is held by reference across every suspension, so the caller must keep it alive until the
// task ends. `target` and `local` are owned copies.
Task<Result<ProxyTunnel>> open_proxy_tunnel(const config::Socks5Server& socks, std::string target,
                                           std::optional<TcpEndpoint> local, std::uint64_t timeout_ms,
                                           bool for_websocket) {
  auto parsed = co_await parse_setting(socks, timeout_ms);
  if (!parsed) co_return std::unexpected(parsed.error());
  Proxy& proxy = *parsed;
  // The separate credentials apply only when both are set. With a user name alone, the proxy keeps
  // whatever parsing its URL gave.
  if (!socks.username.empty() && !socks.password.empty())
    set_proxy_auth(proxy, socks.username, socks.password);

  LOG_TRACE(kLog, "Connect to proxy server");
  if (for_websocket) LOG_TRACE(kLog, "Resolving socket address");
  auto proxy_addr = co_await resolve_proxy_addrs(proxy);
  if (!proxy_addr) co_return std::unexpected(proxy_addr.error().to_error());
  // Interpreted before the connection is opened, so a malformed target fails without contacting
  // the proxy.
  auto tunnel_target = tunnel_target_from(target);
  if (!tunnel_target) co_return std::unexpected(tunnel_target.error().to_error());
  const TcpEndpoint from = local ? *local : unspecified_like(*proxy_addr);

  auto socket = co_await connect_to_proxy(proxy, *proxy_addr, from);
  if (!socket) co_return std::unexpected(socket.error());
  boost::system::error_code ec;
  // Read while this function still owns the socket; both branches below move it away.
  const TcpEndpoint local_addr = socket->local_endpoint(ec);
  if (ec) co_return std::unexpected(error_from(ec));
  // This branch returns the callee's ProxyTunnel whole and does not use `local_addr`, which could
  // belong to a connection already replaced. It also passes on the proxy address and `from`, which
  // a new connection needs.
  if (proxy.server.kind == ProxyServer::Kind::Https) {
    LOG_TRACE(kLog, "Connect to remote https proxy server: {}", endpoint_text(*proxy_addr));
    // After a fall-back the tunnel runs over a newer connection to the proxy.
    co_return co_await https_proxy_tunnel(proxy, *tunnel_target, *proxy_addr, from, std::move(*socket));
  }
  auto stream = std::make_unique<TcpByteStream>(std::move(*socket));
  Result<std::unique_ptr<ByteStream>> tunnel;
  if (proxy.server.kind == ProxyServer::Kind::Http) {
    LOG_TRACE(kLog, "Connect to remote http proxy server: {}", endpoint_text(*proxy_addr));
    // The time-out starts here, after the connection is made, and bounds only the exchange that
    // sets up the tunnel.
    tunnel = co_await timeout_after_ms(http_tunnel(std::move(stream), proxy, *tunnel_target), timeout_ms);
  } else {
    LOG_TRACE(kLog, "Connect to remote socket5 proxy server: {}", endpoint_text(*proxy_addr));
    tunnel = co_await timeout_after_ms(
        socks5_connect(std::move(stream), *tunnel_target, proxy.server.auth), timeout_ms);
  }
  if (!tunnel) co_return std::unexpected(tunnel.error());
  co_return ProxyTunnel{std::move(*tunnel), local_addr};
}

Task<Result<TransportStream>> connect_direct_or_proxied(std::string target,
                                                        std::optional<TcpEndpoint> local,
                                                        std::uint64_t timeout_ms) {
  // Read once per call, so one attempt uses a single proxy setting from start to end. The local
  // copy also keeps the reference passed to open_proxy_tunnel valid.
  const auto socks = config::get_socks();
  if (!socks) {
    auto direct = co_await tcp_connect_addrs(target, local, timeout_ms);
    if (!direct) co_return std::unexpected(direct.error());
    co_return TransportStream(std::move(*direct));
  }
  auto tunnel = co_await open_proxy_tunnel(*socks, std::move(target), local, timeout_ms, false);
  if (!tunnel) co_return std::unexpected(tunnel.error());
  co_return TransportStream(FramedTcpStream(std::move(tunnel->stream), tunnel->local_addr));
}

}  // namespace qmz_common
