#include "src/common/api_request.h"

#include <strings.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "libs/qmz_common/src/config/options.h"
#include "libs/qmz_common/src/config/rendezvous.h"
#include "libs/qmz_common/src/helpers/utf8.h"
#include "libs/qmz_common/src/config/socks.h"
#include "libs/qmz_common/src/log/log.h"
#include "libs/qmz_common/src/log/log_throttle.h"
#include "libs/qmz_common/src/log/outside_text.h"
#include "libs/qmz_common/src/socket_client/address.h"
#include "libs/qmz_common/src/socket_client/dispatch.h"
#include "libs/qmz_common/src/stream/transport_stream.h"
#include "libs/qmz_common/src/tls/tls_cache.h"
#include "src/common/api_server.h"
#include "src/common/heartbeat_log.h"
#include "src/common/http_post.h"
#include "src/common/public_server.h"
#include "src/common/redact_url.h"
#include "src/common/secure_handshake.h"
#include "src/qmzs_http/http_client/http_client.h"
#include "src/server/option_cache.h"

namespace libvantorel::common {

namespace rz = qmz_common::rendezvous;

namespace {

std::optional<std::string> lower_host(std::string_view url) {
  auto parsed = boost::urls::parse_uri(boost::core::string_view(url.data(), url.size()));
  if (!parsed || !parsed->has_authority() || parsed->host().empty()) return std::nullopt;
  std::string host = parsed->host();
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return host;
}

qmz_common::LogThrottle& FALLBACK_THROTTLE() {
  static auto& t = new_heartbeat_throttle();
  return t;
}
qmz_common::LogThrottle& FALLBACK_FAILED_THROTTLE() {
  static auto& t = new_heartbeat_throttle();
  return t;
}
qmz_common::LogThrottle& TCP_PROXY_SEND_THROTTLE() {
  static auto& t = new_heartbeat_throttle();
  return t;
}

rz::HttpHeaderPair header_of(std::string name, std::string value) {
  rz::HttpHeaderPair pair;
  pair.name = std::move(name);
  pair.value = std::move(value);
  return pair;
}

// Connect, secure, send the request, read one answer: under the caller's deadline.
qmz_common::Task<qmz_common::Result<rz::HttpProxyResponse>> exchange_on(std::string addr, rz::HttpProxyRequest request,
                                                                        bool allow_websocket) {
  auto connecting = qmz_common::connect_endpoint_text(std::move(addr), kTcpProxyConnectTimeoutMs);
  auto stream = co_await std::move(connecting);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  auto key_task = rendezvous_public_key(true);
  std::string key = co_await std::move(key_task);
  if (!allow_websocket) {
    auto securing = secure_tcp_handshake(*stream, std::move(key), false);
    auto secured = co_await std::move(securing);
    if (!secured) co_return std::unexpected(std::move(secured.error()));
  }
  rz::RendezvousEnvelope envelope;
  envelope.member.emplace<rz::RendezvousEnvelope::kHttpProxyRequest>(std::move(request));
  auto sending = qmz_common::send_message(*stream, envelope);
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto reading = qmz_common::next_message(*stream);
  auto frame = co_await std::move(reading);
  if (!frame) co_return qmz_common::fail(fmt::format("TCP proxy read error: {}", frame.error()));
  if (!*frame) co_return qmz_common::fail("TCP proxy connection closed without response");
  auto answer = rz::parse_rendezvous_message((**frame).span());
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto* response = rz::member_if<rz::RendezvousEnvelope::kHttpProxyResponse>(*answer);
  if (!response) co_return qmz_common::fail("Unexpected response from TCP proxy");
  co_return std::move(*response);
}

}  // namespace

bool is_tcp_proxy_eligible(std::string_view url) {
  const std::string api = api_server_url(server::get_cached_option("api-server"),
                                         server::get_cached_option("custom-rendezvous-server"));
  if (api.empty() || is_public_server(api)) return false;
  const auto a = lower_host(api);
  const auto u = lower_host(url);
  return a && u && *a == *u;
}

qmz_common::Task<qmz_common::Result<ApiHttpReply>> send_http_request(std::string url, std::string body,
                                                                     std::string header) {
  const std::string tls_url = qmzs_http::tls_cache_url(url, qmz_common::config::get_socks());
  const auto type = qmz_common::tls::cached_tls_type(tls_url);
  const auto accept = qmz_common::tls::cached_accept_invalid_certs(tls_url);
  // Tasks are made outside co_await: g++ 12 mishandles non-trivial temporaries there.
  auto post = post_json_with_tls_retry(url, std::move(body), std::move(header), tls_url, type, accept, accept);
  auto response = co_await std::move(post);
  if (!response) co_return std::unexpected(response.error());
  co_return ApiHttpReply{static_cast<std::uint16_t>(response->status), std::move(response->body)};
}

std::string rendezvous_addr_with_port(std::string_view server, std::int32_t port) {
  return qmz_common::with_default_port(server, port);
}

std::vector<rz::HttpHeaderPair> proxy_request_headers(std::string_view header) {
  auto pair = header_pair(header);
  if (pair && ::strcasecmp(pair->first.c_str(), "content-type") == 0)
    return {header_of(std::move(pair->first), std::move(pair->second))};
  std::vector<rz::HttpHeaderPair> headers{header_of("Content-Type", "application/json")};
  if (pair) headers.push_back(header_of(std::move(pair->first), std::move(pair->second)));
  return headers;
}

qmz_common::Task<qmz_common::Result<rz::HttpProxyResponse>> tcp_proxy_exchange(rz::HttpProxyRequest request,
                                                                               bool allow_websocket) {
  std::string addr = rendezvous_addr_with_port(qmz_common::config::get_rendezvous_server(), RENDEZVOUS_PORT);
  auto parsed = boost::urls::parse_uri(boost::core::string_view(request.url.data(), request.url.size()));
  if (!parsed) co_return qmz_common::fail(parsed.error().message());
  std::string path(parsed->encoded_path());
  if (path.empty()) path = "/";
  log_api(qmz_common::log::Level::Debug, path.ends_with("/api/heartbeat"), TCP_PROXY_SEND_THROTTLE(),
          fmt::format("Sending {} {} via TCP proxy to {}", request.method, qmz_common::log::escaped(path),
                      qmz_common::log::escaped(addr)));
  if (parsed->has_query()) path += "?" + std::string(parsed->encoded_query());
  request.url = std::move(path);
  auto exchange = exchange_on(std::move(addr), std::move(request), allow_websocket);
  co_return co_await qmz_common::timeout_after_ms(std::move(exchange), kTcpProxyTimeoutMs);
}

qmz_common::Task<qmz_common::Result<std::string>> send_via_tcp_proxy(std::string url, std::string body,
                                                                     std::string header, bool allow_websocket) {
  rz::HttpProxyRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = proxy_request_headers(header);
  request.body.assign(body.begin(), body.end());
  auto exchange = tcp_proxy_exchange(std::move(request), allow_websocket);
  auto response = co_await std::move(exchange);
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (!response->error.empty()) co_return qmz_common::fail(fmt::format("TCP proxy error: {}", response->error));
  // The same bound as a direct reply's.
  if (response->body.size() > qmzs_http::kMaxReplyBody)
    co_return qmz_common::fail(
        fmt::format("the TCP proxy response body is larger than {} bytes", qmzs_http::kMaxReplyBody));
  co_return qmz_common::utf8_lossy(
      std::string_view(reinterpret_cast<const char*>(response->body.data()), response->body.size()));
}

qmz_common::Task<qmz_common::Result<std::string>> post_api_request(std::string url, std::string body,
                                                                   std::string header) {
  // Read once: the exchange below must see the same value as this decision.
  const bool allow_websocket = qmz_common::config::get_option("allow-websocket") == "Y";
  const bool eligible = is_tcp_proxy_eligible(url);
  if (get_builtin_option("use-raw-tcp-for-api") == "Y" && !allow_websocket && eligible) {
    auto proxied = send_via_tcp_proxy(std::move(url), std::move(body), std::move(header), false);
    co_return co_await std::move(proxied);
  }

  auto direct_task = send_http_request(url, body, header);
  auto direct = co_await std::move(direct_task);
  if (direct && direct->status < 500) co_return std::move(direct->body);
  auto direct_outcome = [&]() -> qmz_common::Result<std::string> {
    if (direct) return std::move(direct->body);
    return std::unexpected(direct.error());
  };
  if (allow_websocket || !eligible) co_return direct_outcome();

  const bool heartbeat = is_heartbeat_url(url);
  const std::string result = direct ? fmt::format("Ok({})", direct->status)
                                    : fmt::format("Err(\"{}\")", direct.error().message());
  warn_api(heartbeat, FALLBACK_THROTTLE(),
       fmt::format("HTTP {} to {} failed or 5xx (result: {}), trying TCP proxy fallback", "POST",
                   redact_url_for_log(url), result));
  auto proxied_task = send_via_tcp_proxy(url, std::move(body), std::move(header), allow_websocket);
  auto proxied = co_await std::move(proxied_task);
  if (proxied) co_return std::move(*proxied);
  warn_api(heartbeat, FALLBACK_FAILED_THROTTLE(),
           fmt::format("TCP proxy fallback also failed: {}", qmz_common::log::escaped(proxied.error().message())));
  co_return direct_outcome();
}

}  // namespace libvantorel::common
