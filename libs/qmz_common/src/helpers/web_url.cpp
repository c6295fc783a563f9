#include "libs/qmz_common/src/helpers/web_url.h"

#include <array>
#include <charconv>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace qmz_common {

namespace {

std::unexpected<Error> invalid(std::string_view why) {
  return fail(ErrorKind::InvalidInput, std::string(why));
}

void to_lower(std::string& text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

std::string lower(std::string_view text) {
  std::string out(text);
  to_lower(out);
  return out;
}

// The schemes that web clients read with a host and a default port (0: none).
struct Special {
  std::string_view scheme;
  std::uint16_t port;
};
constexpr std::array<Special, 6> kSpecial{{
    {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}, {"file", 0}}};

const Special* special(std::string_view scheme) {
  for (const auto& s : kSpecial)
    if (s.scheme == scheme) return &s;
  return nullptr;
}

bool is_single_dot(std::string_view segment) {
  const std::string s = lower(segment);
  return s == "." || s == "%2e";
}
bool is_double_dot(std::string_view segment) {
  const std::string s = lower(segment);
  return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

// "/a/./b/../c" -> "/a/c"; a dot segment at the end leaves the path ending in "/".
std::string resolve_dot_segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 1;  // after the leading "/"
  while (true) {
    const std::size_t slash = path.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string_view segment =
        path.substr(start, last ? std::string_view::npos : slash - start);
    if (is_double_dot(segment)) {
      if (!out.empty()) out.pop_back();
      if (last) out.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) out.emplace_back();
    } else {
      out.push_back(segment);
    }
    if (last) break;
    start = slash + 1;
  }
  std::string resolved;
  for (const auto segment : out) {
    resolved.push_back('/');
    resolved.append(segment);
  }
  return resolved.empty() ? "/" : resolved;
}

// What a host may not hold once its escapes are decoded.
bool forbidden_in_host(unsigned char c) {
  return c <= 0x20 || c == 0x7f || std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) !=
                                        std::string_view::npos;
}

}  // namespace

Result<WebUrl> parse_web_url(std::string_view text) {
  if (text.find('\\') != std::string_view::npos) return invalid("backslash in URL");
  auto parsed = boost::urls::parse_uri(boost::core::string_view(text.data(), text.size()));
  if (!parsed) {
    if (boost::urls::parse_uri_reference(boost::core::string_view(text.data(), text.size())))
      return invalid("relative URL without a base");
    return invalid("invalid URL syntax");
  }
  const boost::urls::url_view& u = *parsed;

  WebUrl url;
  url.scheme = lower(std::string_view(u.scheme().data(), u.scheme().size()));
  const Special* sp = special(url.scheme);
  if (u.has_authority()) {
    url.host = u.host();
    to_lower(url.host);
    if (u.host_type() == boost::urls::host_type::name) {
      for (const char c : url.host)
        if (forbidden_in_host(static_cast<unsigned char>(c))) return invalid("invalid domain character");
    }
    if (u.has_userinfo()) {
      url.username.assign(u.encoded_user().data(), u.encoded_user().size());
      if (u.has_password())
        url.password.assign(u.encoded_password().data(), u.encoded_password().size());
    }
    if (u.has_port() && !u.port().empty()) {
      const auto digits = u.port();
      unsigned value = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (ec != std::errc() || end != digits.data() + digits.size() || value > 65535)
        return invalid("invalid port number");
      if (!sp || sp->port != value) url.port = static_cast<std::uint16_t>(value);
    }
  }
  if (sp && sp->scheme != "file" && url.host.empty()) return invalid("empty host");

  const auto path = u.encoded_path();
  const std::string_view path_text(path.data(), path.size());
  if (path_text.starts_with('/')) url.path = resolve_dot_segments(path_text);
  else if (path_text.empty() && sp) url.path = "/";
  else url.path = path_text;
  if (u.has_query()) url.query.emplace(u.encoded_query().data(), u.encoded_query().size());
  if (u.has_fragment())
    url.fragment.emplace(u.encoded_fragment().data(), u.encoded_fragment().size());
  return url;
}

}  // namespace qmz_common
