// The public web root certificates built into the program (the trust anchors of the
// built-in TLS library). The source is generated at build time from the public root
// set of Debian's ca-certificates package, never from the machine's trust store, so
// local additions there do not become built-in roots.
#pragma once

#include <span>
#include <string_view>

namespace qmz_common::tls {

struct WebRoot {
  std::string_view file;  // the package's file name, e.g. "ISRG_Root_X1.crt"
  std::string_view pem;   // one PEM certificate
};

std::span<const WebRoot> web_roots() noexcept;

}  // namespace qmz_common::tls
