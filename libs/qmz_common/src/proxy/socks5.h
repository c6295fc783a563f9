// The SOCKS5 client (RFC 1928, with the user-name and password sub-negotiation of
// RFC 1929) over an open connection to the proxy. With credentials it offers methods
// 00 and 02 (proxies refuse a single offered method they are not set up for), else
// 00; a host-name target goes to the proxy as a name. Errors: "SOCKS5 server accepts
// none of the offered authentication methods", "SOCKS5 authentication failed",
// "SOCKS5 connect failed: {}" (the reply's RFC 1928 name, e.g. "connection
// refused"), and texts for replies that break the protocol.
#pragma once

#include <memory>
#include <optional>

#include "libs/qmz_common/src/helpers/async.h"
#include "libs/qmz_common/src/proxy/proxy.h"
#include "libs/qmz_common/src/tcp/byte_stream.h"

namespace qmz_common {

// The tunnel: the same stream, positioned after the proxy's reply.
Task<Result<std::unique_ptr<ByteStream>>> socks5_connect(std::unique_ptr<ByteStream> stream,
                                                         const TunnelTarget& target,
                                                         const std::optional<ProxyAuth>& auth);

// The RFC 1928 name of a reply code.
std::string_view socks5_reply_name(std::uint8_t code) noexcept;

}  // namespace qmz_common
