// A TCP transport stream to a target, directly or through the configured proxy.
// Without a proxy every resolved address is tried with its own deadline; with one,
// the connection to the proxy and the tunnel set-up (CONNECT or SOCKS5) each get the
// full time-out, and the stream's local address is the end towards the proxy.
// Name resolutions run on the resolver pool and have no bound of their own; an
// enclosing deadline ends their wait.
// Errors: those of the direct connect, the ProxyError texts, "deadline has elapsed".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "libs/qmz_common/src/config/socks.h"
#include "libs/qmz_common/src/helpers/async.h"
#include "libs/qmz_common/src/proxy/https_proxy.h"
#include "libs/qmz_common/src/stream/transport_stream.h"

namespace qmz_common {

// The tunnel through the proxy of `socks` to `target`, with the local address of the
// connection to the proxy that carries it. Every failure is the proxy stage's.
Task<Result<ProxyTunnel>> open_proxy_tunnel(const config::Socks5Server& socks, std::string target,
                                           std::optional<TcpEndpoint> local, std::uint64_t timeout_ms,
                                           bool for_websocket);

Task<Result<TransportStream>> connect_direct_or_proxied(std::string target,
                                                        std::optional<TcpEndpoint> local,
                                                        std::uint64_t timeout_ms);

}  // namespace qmz_common
