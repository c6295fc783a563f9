// Rendezvous servers of the product's public network, told apart from custom ones.
// Needs the public rendezvous domain of the build; never fails.
#pragma once

#include <string_view>

namespace libvantorel::common {

// True when the server text (a host with an optional ":port", or a URL) names the
// public rendezvous domain or a host below it.
bool is_public_server(std::string_view server);

}  // namespace libvantorel::common
