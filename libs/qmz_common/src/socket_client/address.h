// Address texts: "host:port", "[IPv6]:port" and bare IPv6 addresses, as the rendezvous
// services and the WebSocket URL rule read them. A port is a signed 32-bit decimal
// (optional "+" or "-", digits only, no overflow) and counts only above 0; no upper
// bound applies. Pure functions, never failing: a text without a usable port gives no
// split and comes back unchanged from the rewriting functions.
//
// The IPv6 shape (`IPV6_ADDRESS_PATTERN`): groups of 1 to 4 hexadecimal digits joined
// by one or two colons, with at least two colons in all (no IPv6 address has one, so
// "cafe:8080" is a host and a port); or such an address in brackets followed by
// ":" and decimal digits. Texts starting with "::", with an IPv4 tail or a zone do not
// have the shape. The IPv4 shape (`IPV4_ADDRESS_PATTERN`): four dot-separated numbers
// of 1 to 3 digits up to 255, then optionally ":" and digits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qmz_common {

bool matches_ipv6_address_pattern(std::string_view text) noexcept;
bool matches_ipv4_address_pattern(std::string_view text) noexcept;

// A port text as a signed 32-bit number, when it is one.
std::optional<std::int32_t> parse_port_i32(std::string_view text) noexcept;

// (host, port); a bracketed IPv6 host keeps its brackets.
std::optional<std::pair<std::string, std::int32_t>> split_host_port(std::string_view text);
// The text with its port moved by `offset` (32-bit wrapping), else unchanged.
std::string offset_port(std::string_view text, std::int32_t offset);
// The text with `port` added when it has none (a bare IPv6 address gets brackets).
std::string with_default_port(std::string_view text, std::int32_t port);

}  // namespace qmz_common
