// Connections to an HTTPS proxy: TLS to the proxy, then the CONNECT exchange inside
// it; the tunnel runs inside that TLS session. The TLS back-end comes from the
// per-host caches under "https://{proxy host and port}". With nothing cached, the
// built-in library goes first and falls back, on a new connection each time, to
// accepting invalid certificates (only after the proxy's certificate was rejected and
// "allow-insecure-tls-fallback" is "Y") and then to the system TLS service. Each
// attempt has one deadline of the proxy's time-out for TLS and CONNECT; an expired
// deadline ends the chain. A success records its back-end for the proxy.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "libs/qmz_common/src/proxy/proxy.h"

namespace qmz_common {

// A tunnel and the local address of the TCP connection that carries it.
struct ProxyTunnel {
  std::unique_ptr<ByteStream> stream;
  TcpEndpoint local_addr;
};

struct HttpsProxyAttempt {
  Proxy proxy;
  std::string cache_url;
  TunnelTarget target;
  TcpEndpoint proxy_addr;
  TcpEndpoint local_addr;
  bool type_was_cached = false;
  std::optional<bool> accept_invalid;
  std::optional<bool> initial_accept_invalid;
};

// With `stream` none a new connection to the proxy is made first.
Task<Result<ProxyTunnel>> https_proxy_connect_library(HttpsProxyAttempt attempt,
                                                      std::optional<asio::ip::tcp::socket> stream);
Task<Result<ProxyTunnel>> https_proxy_connect_native(const Proxy& proxy, const std::string& cache_url,
                                                     const TunnelTarget& target,
                                                     asio::ip::tcp::socket stream,
                                                     std::optional<bool> accept_invalid);

// The back-end chosen by the caches, over `stream`, an open connection to the proxy
// made from `local`.
Task<Result<ProxyTunnel>> https_proxy_tunnel(const Proxy& proxy, const TunnelTarget& target,
                                             TcpEndpoint proxy_addr, TcpEndpoint local,
                                             asio::ip::tcp::socket stream);

}  // namespace qmz_common
