// JSON requests to the product's API server: directly over HTTP(S) with the TLS
// fall-backs, and, when that fails, answers 5xx or is configured away, through the
// rendezvous server (send_via_tcp_proxy; not built yet: it fails, and the direct
// outcome stands). "allow-websocket" is read once per request and handed down.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "libs/qmz_common/src/error/error.h"
#include "libs/qmz_common/src/helpers/async.h"

namespace libvantorel::common {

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
qmz_common::Task<qmz_common::Result<std::string>> send_via_tcp_proxy(std::string url, std::string body,
                                                                     std::string header, bool allow_websocket);

}  // namespace libvantorel::common
