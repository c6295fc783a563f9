// JSON requests to the product's API server: directly over HTTP(S) with the TLS
// fall-backs, and, when that fails, answers 5xx or is configured away, through the
// rendezvous server: the request goes as an HttpProxyRequest (path and query only)
// over a connection of its own to the rendezvous server, secured by the rendezvous
// handshake, and the server's HttpProxyResponse is the answer. "allow-websocket" is
// read once per request and handed down, so the exchange never skips the handshake
// on a decision taken elsewhere.
//
// Errors of the exchange: the URL parser's, the connection's and the handshake's,
// "TCP proxy connection closed without response", "TCP proxy read error: {}", the
// frame parser's, "Unexpected response from TCP proxy", "TCP proxy error: {}" (the
// server's error text), and "deadline has elapsed" after 36 s.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/qmz_common/src/error/error.h"
#include "libs/qmz_common/src/helpers/async.h"
#include "libs/qmz_common/src/rendezvous/message.h"

namespace libvantorel::common {

inline constexpr std::int32_t RENDEZVOUS_PORT = 21116;
inline constexpr std::uint64_t kTcpProxyTimeoutMs = 36000;
inline constexpr std::uint64_t kTcpProxyConnectTimeoutMs = 18000;

struct ApiHttpReply {
  std::uint16_t status = 0;
  std::string body;
};

// Whether an API request to `url` may be carried through the rendezvous server: the
// API base URL (of the cached options) is set, not public, and has url's host.
bool is_tcp_proxy_eligible(std::string_view url);

// The response body; the status code is not passed on.
qmz_common::Task<qmz_common::Result<std::string>> post_api_request(std::string url, std::string body,
                                                                   std::string header);
// The direct POST, as the API requests send it.
qmz_common::Task<qmz_common::Result<ApiHttpReply>> send_http_request(std::string url, std::string body,
                                                                     std::string header);
// The request through the rendezvous server; `allow_websocket` as the caller read it.
// The response body, invalid UTF-8 replaced (refused over 1 MiB, as a direct reply's);
// its status and headers are not used.
qmz_common::Task<qmz_common::Result<std::string>> send_via_tcp_proxy(std::string url, std::string body,
                                                                     std::string header, bool allow_websocket);

// "Content-Type: application/json" first, then the pair of `header` ("Name: Value");
// a pair naming Content-Type (any letter case) alone instead.
std::vector<qmz_common::rendezvous::HttpHeaderPair> proxy_request_headers(std::string_view header);

// One exchange with the rendezvous server (get_rendezvous_server, port 21116 where it
// names none); the request's `url` is the full URL and is sent as path and query.
qmz_common::Task<qmz_common::Result<qmz_common::rendezvous::HttpProxyResponse>> tcp_proxy_exchange(
    qmz_common::rendezvous::HttpProxyRequest request, bool allow_websocket);

// The server text with `port` added where it has none (a bare IPv6 address bracketed).
std::string rendezvous_addr_with_port(std::string_view server, std::int32_t port);

}  // namespace libvantorel::common
