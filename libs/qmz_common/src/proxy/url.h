// The part of the WHATWG URL Standard that proxy settings need: scheme, credentials,
// host and port of an absolute URL. Schemes "http" and "https" are special: their
// host is percent-decoded, ASCII-lower-cased and read as IPv4 when it ends in a number
// (with the shorthand forms: "127.1", hexadecimal, octal), and their default ports
// (80, 443) are dropped. Other schemes have an opaque host ("//" required; without
// it the URL has no host). IPv6 hosts are written compressed in brackets.
// Credentials stay in their percent-encoded form. Only ASCII host names are taken.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qmz_common {

// A parse failure; text() is its readable form ("empty host", ...), name() its name.
enum class UrlError {
  EmptyHost,
  IdnaError,
  InvalidPort,
  InvalidIpv4Address,
  InvalidIpv6Address,
  InvalidDomainCharacter,
  RelativeUrlWithoutBase,
};
std::string_view url_error_text(UrlError e) noexcept;
std::string_view url_error_name(UrlError e) noexcept;

struct Url {
  std::string scheme;    // lower case
  std::string username;  // percent-encoded
  std::optional<std::string> password;
  std::optional<std::string> host;  // serialised: name, dotted IPv4, or "[IPv6]"
  std::optional<std::uint16_t> port;  // none for a special scheme's default
  std::string path;  // what follows the authority (or the scheme, without one)

  // The normalised text.
  std::string href() const;
  // The port, else the scheme's default.
  std::optional<std::uint16_t> port_or_known_default() const;
};

// Parses an absolute URL; a text without a scheme is RelativeUrlWithoutBase.
struct UrlParse {
  std::optional<Url> url;
  UrlError error = UrlError::RelativeUrlWithoutBase;
};
UrlParse parse_url(std::string_view input);

// "%41" -> "A"; a "%" not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace qmz_common
