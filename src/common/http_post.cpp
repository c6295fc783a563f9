#include "src/common/http_post.h"

#include "libs/qmz_common/src/log/log.h"
#include "libs/qmz_common/src/log/log_throttle.h"
#include "src/common/heartbeat_log.h"

namespace libvantorel::common {

namespace {

using qmzs_http::TlsType;

qmz_common::LogThrottle& ACCEPT_INVALID_THROTTLE() {
  static auto& t = new_heartbeat_throttle();
  return t;
}
qmz_common::LogThrottle& NATIVE_TLS_THROTTLE() {
  static auto& t = new_heartbeat_throttle();
  return t;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> header_pair(std::string_view header) {
  if (header.empty()) return std::nullopt;
  std::vector<std::string_view> pieces;
  for (auto at = header.find(": "); at != header.npos; at = header.find(": ")) {
    pieces.push_back(header.substr(0, at));
    header.remove_prefix(at + 2);
  }
  pieces.push_back(header);
  if (pieces.size() != 2) return std::nullopt;
  return std::pair{std::string(pieces[0]), std::string(pieces[1])};
}

qmz_common::Task<qmz_common::Result<qmzs_http::HttpResponse>> post_json_with_tls_retry(
    std::string url, std::string body, std::string header, std::string tls_url,
    std::optional<TlsType> tls_type, std::optional<bool> accept_invalid_certs,
    std::optional<bool> fallback_accept_invalid_certs) {
  // Each run of the chain is one iteration: the retries are awaited one after another.
  while (true) {
    const TlsType type = tls_type.value_or(TlsType::LibraryTls);
    const bool accept = accept_invalid_certs.value_or(false);
    qmzs_http::HttpClient client = qmzs_http::create_http_client(type, accept);
    qmzs_http::HttpRequest request;
    request.method = "POST";
    request.url = url;
    if (auto pair = header_pair(header)) request.headers.push_back(std::move(*pair));
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body;
    request.timeout = kPostTimeout;

    auto sending = client.send_async(std::move(request));
    auto outcome = co_await std::move(sending);
    if (outcome) {
      qmz_common::tls::record_tls_choice(tls_url, type, accept);
      co_return std::move(*outcome);
    }
    const qmzs_http::HttpError& error = outcome.error();
    if (!(tls_type && accept_invalid_certs) && error.is_transport()) {
      // An open flag counts as false unless the server certificate was refused.
      if (!accept_invalid_certs && error.certificate_rejected) {
        warn_api(is_heartbeat_url(url), ACCEPT_INVALID_THROTTLE(),
                   fmt::format("HTTP request failed: {}, try again, danger accept invalid cert", error.detailed()));
        accept_invalid_certs = true;
        continue;
      }
      if (!tls_type) {
        warn_api(is_heartbeat_url(url), NATIVE_TLS_THROTTLE(),
                   fmt::format("HTTP request failed: {}, try again with the system TLS service", error.detailed()));
        tls_type = TlsType::NativeTls;
        accept_invalid_certs = fallback_accept_invalid_certs;
        continue;
      }
    }
    co_return qmz_common::fail(error.detailed());
  }
}

}  // namespace libvantorel::common
