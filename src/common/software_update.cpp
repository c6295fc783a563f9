/*
 * Asks the version service whether a newer release exists and keeps the answer in one process-wide
 * guarded string. run_check does the work: it sends the request, retries at most once with the
 * other TLS back-end, reads the release URL from the reply and compares its version with the
 * built-in one. check_software_update wraps it so that a failure also empties the stored URL, and
 * the blocking form runs the same task for callers outside a coroutine.
 */
#include "src/common/software_update.h"

#include <strings.h>

#include <array>
#include <utility>

#include <fmt/format.h>

#include "libs/port/os_version/os_version.h"
#include "libs/qmz_common/src/config/socks.h"
#include "libs/qmz_common/src/fingerprint/fingerprint.h"
#include "libs/qmz_common/src/helpers/version.h"
#include "libs/qmz_common/src/json/writer.h"
#include "libs/qmz_common/src/tls/tls_cache.h"
#include "src/server/option_cache.h"
#include "src/updater/update_metadata/update_metadata.h"
#include "build_settings.h"

namespace libvantorel::common {

namespace {

using qmzs_http::TlsType;

// Keep the size in step with the list: with fewer than 11 names the array still compiles and ends
// in empty ones.
constexpr std::array<std::string_view, 11> kFingerprintFields = {
    "eol", "endianness", "brand", "speed_max", "cores", "physical_cores", "mem_total", "platform", "arch", "id", "addr"};

qmz_common::Error error_of(const qmzs_http::HttpError& e) { return qmz_common::Error(e.detailed()); }

// {"name":"check_software_update_finish","url":URL}
std::string finish_event(std::string_view url) {
  std::string out = R"({"name":"check_software_update_finish","url":)";
  // write_string adds the quotes and escapes the URL, so none are written by hand here.
  qmz_common::json::write_string(out, url);
  out += '}';
  return out;
}

qmz_common::Task<qmz_common::Result<void>> run_check(std::string url) {
  // One deadline covers both attempts: if the first uses 12 s of the 30, the second gets a timeout
  // of 18 s.
  const auto deadline = qmz_common::SteadyClock::now() + CHECK_TIMEOUT;
  const VersionCheckRequest body = version_check_request();
  const std::string tls_url = qmzs_http::tls_cache_url(url, qmz_common::config::get_socks());
  const std::optional<TlsType> cached = qmz_common::tls::cached_tls_type(tls_url);

  // This coroutine reaches url, body and deadline through references held in the lambda, so the
  // lambda must stay alive in run_check's frame until each send has finished.
  auto send = [&](TlsType type) -> qmz_common::Task<qmzs_http::HttpOutcome> {
    qmzs_http::HttpRequest request;
    request.method = "POST";
    request.url = url;
    version_request_body(request, body);
    // What is left of the check's bound; a request needs at least a moment.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - qmz_common::SteadyClock::now());
    request.timeout = std::max(left, std::chrono::milliseconds(1));
    const qmzs_http::HttpClient client = qmzs_http::create_http_client(type, false);
    auto sending = client.send_async(std::move(request));
    co_return co_await std::move(sending);
  };

  TlsType type = cached.value_or(TlsType::LibraryTls);
  auto first = send(type);
  qmzs_http::HttpOutcome outcome = co_await std::move(first);
  // Only a transport error on a back-end that was not cached earns a second try. With a cached
  // choice, or once the server has answered, the outcome stands.
  if (!outcome && outcome.error().is_transport() && !cached &&
      qmz_common::SteadyClock::now() < deadline) {
    type = TlsType::NativeTls;
    auto again = send(type);
    outcome = co_await std::move(again);
  }
  if (!outcome) co_return std::unexpected(error_of(outcome.error()));

  // Recorded before the status is looked at, because any HTTP answer, even a 404, shows that this
  // back-end can talk to the host.
  qmz_common::tls::record_tls_choice(tls_url, type, false);
  if (outcome->status < 200 || outcome->status > 299)
    co_return qmz_common::fail(
        fmt::format("Software update check failed with HTTP status: {}", qmzs_http::http_status_text(outcome->status)));

  auto reply = qmz_common::json::from_json<VersionCheckResponse>(outcome->body);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto release_id = updater::check_release_url(reply->url);
  if (!release_id) co_return qmz_common::fail(release_id.error().message());
  auto version = updater::parse_release_version(*release_id);
  if (!version) co_return qmz_common::fail(version.error().message());

  // An equal version is not newer, so 1.5.3 against 1.5.3 clears the URL. The event is built first
  // because set moves the URL out of the reply.
  if (qmz_common::is_newer_version(*version, BUILTIN_VERSION)) {
    (void)server::push_to_event_stream("main", finish_event(reply->url));
    SOFTWARE_UPDATE_URL().set(std::move(reply->url));
  } else {
    clear_software_update_url();
  }
  co_return qmz_common::Result<void>();
}

}  // namespace

std::string_view version_service_url() noexcept { return build_settings::kVersionUrl; }

VersionCheckRequest version_check_request() {
  VersionCheckRequest r;
  r.os = "macos";
  r.os_version = port::os_product_version();
  r.arch = "aarch64";
  // get_fingerprint keeps the bytes per field list for the process.
  r.device_id = qmz_common::fingerprint::get_fingerprint(kFingerprintFields);
  r.typ = "vantorel-client";
  return r;
}

void version_request_body(qmzs_http::HttpRequest& request, const VersionCheckRequest& body) {
  request.body = qmz_common::json::to_json(body);
  // Header names compare without regard to case, so an existing "content-type" keeps its value;
  // the body has been replaced by then either way.
  for (const auto& [name, value] : request.headers)
    if (::strcasecmp(name.c_str(), "Content-Type") == 0) return;
  request.headers.emplace_back("Content-Type", "application/json");
}

qmz_common::Guarded<std::string>& SOFTWARE_UPDATE_URL() {
  // Allocated on first use and never destroyed, so code that runs during process exit can still
  // use it.
  static auto& url = *new qmz_common::Guarded<std::string>();
  return url;
}

std::string software_update_url() { return SOFTWARE_UPDATE_URL().get(); }

void clear_software_update_url() { SOFTWARE_UPDATE_URL().set(std::string()); }

qmz_common::Task<qmz_common::Result<void>> check_software_update(std::string url) {
  auto check = run_check(std::move(url));
  auto result = co_await std::move(check);
  // run_check returns its errors without touching the stored URL, so it is emptied here. Until the
  // check ends, readers see the previous value.
  if (!result) clear_software_update_url();
  co_return result;
}

qmz_common::Result<void> check_software_update_blocking(std::string url) {
  return qmz_common::block_on(check_software_update(std::move(url)));
}

}  // namespace libvantorel::common
