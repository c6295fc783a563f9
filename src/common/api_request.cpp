#include "src/common/api_request.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "libs/qmz_common/src/config/options.h"
#include "libs/qmz_common/src/config/socks.h"
#include "libs/qmz_common/src/log/log.h"
#include "libs/qmz_common/src/log/log_throttle.h"
#include "libs/qmz_common/src/tls/tls_cache.h"
#include "src/common/api_server.h"
#include "src/common/heartbeat_log.h"
#include "src/common/http_post.h"
#include "src/common/public_server.h"
#include "src/common/redact_url.h"
#include "src/server/option_cache.h"

namespace libvantorel::common {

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

qmz_common::Task<qmz_common::Result<std::string>> send_via_tcp_proxy(std::string, std::string, std::string,
                                                                     bool) {
  // The exchange through the rendezvous server needs its secured handshake and
  // transport streams, which this build does not have yet.
  co_return qmz_common::fail("TCP proxy fallback is not available");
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
  warn_api(heartbeat, FALLBACK_FAILED_THROTTLE(), fmt::format("TCP proxy fallback also failed: {}", proxied.error()));
  co_return direct_outcome();
}

}  // namespace libvantorel::common
