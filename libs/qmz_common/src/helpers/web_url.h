// An absolute URL read the way web clients read one, for checks that compare its
// parts: Boost.URL's RFC 3986 parser does the syntax, and the parts are then put in
// the web's normal form: scheme and host in lower case (the host percent-decoded),
// the scheme's default port dropped, dot segments of the path resolved ("." and "..",
// also written "%2e"), an empty path given as "/". Query and fragment are absent
// unless a "?" or "#" is there (an empty one is present).
//
// Stricter than a web browser: a reverse solidus anywhere, white space or control
// characters, characters that the RFC wants escaped, a relative reference and an
// http(s), ws(s) or ftp URL without a host are refused. Errors are InvalidInput with
// a short reason ("relative URL without a base", "empty host", "invalid port
// number", ...).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/qmz_common/src/error/error.h"

namespace qmz_common {

struct WebUrl {
  std::string scheme;    // lower case
  std::string username;  // as written (percent escapes kept); empty when absent
  std::string password;  // the same
  std::string host;      // percent-decoded, lower case; empty without an authority
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::string path;      // as written, dot segments resolved
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"
};

Result<WebUrl> parse_web_url(std::string_view text);

}  // namespace qmz_common
