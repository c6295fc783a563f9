/*
 * Parses the text as an absolute URL and builds the log form by copying the wanted parts, so a
 * part that is not copied here stays out.
 */
#include "src/common/redact_url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace libvantorel::common {

std::string redact_url_for_log(std::string_view url) {
  auto parsed = boost::urls::parse_uri(boost::core::string_view(url.data(), url.size()));
  // A file URL with three slashes has an authority but an empty host, so it is refused too.
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return "<invalid-url>";
  std::string out(parsed->scheme());
  out += "://";
  // The host as written: an IPv6 literal keeps its brackets.
  out += std::string_view(parsed->encoded_host().data(), parsed->encoded_host().size());
  if (parsed->has_port() && !parsed->port().empty()) {
    out += ':';
    out += std::string_view(parsed->port().data(), parsed->port().size());
  }
  // The path stays percent-encoded, so an escaped line break cannot split the log line.
  out += std::string_view(parsed->encoded_path().data(), parsed->encoded_path().size());
  return out;
}

}  // namespace libvantorel::common
