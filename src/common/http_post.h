// One JSON POST with the TLS fall-backs of the per-host choice: when the request fails
// in transport and the choice for the host is not settled, it is sent again with the
// next setting (at most four attempts), and the setting that succeeds is recorded.
// Verification is turned off only after a refused server certificate.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "libs/qmz_common/src/helpers/async.h"
#include "src/qmzs_http/http_client/http_client.h"

namespace libvantorel::common {

inline constexpr std::chrono::milliseconds kPostTimeout{12000};

// The header of a "Name: Value" line: split at every ": ", kept only when exactly two
// pieces result (untrimmed).
std::optional<std::pair<std::string, std::string>> header_pair(std::string_view header);

// `header`: one "Name: Value" line (split at ": "; anything else adds no header), or
// empty. Any HTTP status is a response; the error text is the failure's detailed
// description.
qmz_common::Task<qmz_common::Result<qmzs_http::HttpResponse>> post_json_with_tls_retry(
    std::string url, std::string body, std::string header, std::string tls_url,
    std::optional<qmzs_http::TlsType> tls_type, std::optional<bool> accept_invalid_certs,
    std::optional<bool> fallback_accept_invalid_certs);

}  // namespace libvantorel::common
