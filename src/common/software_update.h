// The software-version check of the update scheduler: a short description of the
// machine goes as JSON to the version service (VERSION_URL, https, path
// "/version/latest"); the reply names a release URL, the release allow-list turns it
// into a version, and a version newer than BUILTIN_VERSION leaves that URL in
// SOFTWARE_UPDATE_URL (and is announced as "check_software_update_finish" on the
// event stream "main"). Any other outcome leaves SOFTWARE_UPDATE_URL empty.
//
// TLS: the cached back-end of the version host, else the built-in library and, after
// a transport failure, once the system TLS service; verification always stays on.
// The check is bounded to CHECK_TIMEOUT as a whole (the update lock is held
// meanwhile). Writes no log lines; the caller logs the error.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/qmz_common/src/error/error.h"
#include "libs/qmz_common/src/helpers/async.h"
#include "libs/qmz_common/src/helpers/guarded.h"
#include "libs/qmz_common/src/json/codec.h"
#include "src/qmzs_http/http_client/http_client.h"

namespace libvantorel::common {

inline constexpr std::string_view BUILTIN_VERSION = "1.5.3";
inline constexpr std::chrono::milliseconds CHECK_TIMEOUT{30000};

// The build's version service address (VANTOREL_VERSION_URL).
std::string_view version_service_url() noexcept;

struct VersionCheckRequest {
  std::string os;
  std::string os_version;
  std::string arch;
  std::vector<std::uint8_t> device_id;
  std::string typ;
};
constexpr auto json_record(const VersionCheckRequest*) {
  using R = VersionCheckRequest;
  namespace j = qmz_common::json;
  return j::record("VersionCheckRequest", j::field("os", &R::os), j::field("os_version", &R::os_version),
                   j::field("arch", &R::arch), j::field("device_id", &R::device_id), j::field("typ", &R::typ));
}

struct VersionCheckResponse {
  std::string url;
};
constexpr auto json_record(const VersionCheckResponse*) {
  namespace j = qmz_common::json;
  return j::record("VersionCheckResponse", j::field("url", &VersionCheckResponse::url));
}

// This machine's request: "macos", the product version, "aarch64", the device
// fingerprint (the same bytes for every check of the process), "vantorel-client".
VersionCheckRequest version_check_request();

// The request's JSON as the body; "Content-Type: application/json" unless the request
// carries a Content-Type already.
void version_request_body(qmzs_http::HttpRequest& request, const VersionCheckRequest& body);

qmz_common::Guarded<std::string>& SOFTWARE_UPDATE_URL();
// A copy of SOFTWARE_UPDATE_URL.
std::string software_update_url();
void clear_software_update_url();

// On the caller's runtime. `url` replaces the built-in address (tests only).
qmz_common::Task<qmz_common::Result<void>> check_software_update(
    std::string url = std::string(version_service_url()));
// On a private runtime of its own, from a plain thread.
qmz_common::Result<void> check_software_update_blocking(std::string url = std::string(version_service_url()));

}  // namespace libvantorel::common
