// The host that a server text names: a host with an optional ":port", or a URL.
// The text is parsed as a URL, and when that gives no host, again with "http://" in
// front; the host is then in the parser's normalised form (percent-decoded, ASCII
// lower case) with one trailing "." removed. Nothing here fails: a text that names
// no host gives none.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qmz_common {

std::optional<std::string> server_host(std::string_view text);

// Whether a host is the domain itself or lies below it ("a.b.example" in "example"
// only through a whole label: "badexample" is not in "example").
bool host_in_domain(std::string_view host, std::string_view domain) noexcept;

// Whether a server text names a host in the public rendezvous domain of the build.
bool is_public_server_host(std::string_view text);

}  // namespace qmz_common
