// URLs as log lines may show them: scheme, host, explicit port and path; never a user
// name, password, query or fragment.
#pragma once

#include <string>
#include <string_view>

namespace libvantorel::common {

// "<invalid-url>" for a text that does not parse as a URL with a host.
std::string redact_url_for_log(std::string_view url);

}  // namespace libvantorel::common
