// The ICE server list of a new peer connection, read from the option "ice-servers":
// comma-separated URLs, each parsed by our own subset of the WHATWG URL rules
// (Unicode white space trimmed, tab/LF/CR removed inside, the scheme in lower case,
// ports up to 65535, IPv6 hosts in their compressed form).
//
//   stun:host[:port]  stuns:...            (opaque form; IPv6 as [addr]:port)
//   turn://user:pass@host[:port]  turns:.. (authority form; credentials required)
//
// The port defaults to 3478. Each accepted entry has one URL "scheme:host:port";
// refused entries are skipped, three kinds with a warning under qmz_common::webrtc
// (whatever stands before an "@" is shown as "***": it may be a password). When no
// STUN entry was accepted the built-in STUN entry (the four servers of the build
// setting kStunServers) goes first, so the list is never empty.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qmz_common::webrtc {

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  bool operator==(const IceServer&) const = default;
};

inline constexpr unsigned kDefaultIcePort = 3478;

// Never fails.
std::vector<IceServer> parse_ice_servers(std::string_view option);

// The built-in entry: the build's STUN servers, no credentials.
IceServer builtin_stun_entry();

// {"urls":[...],"username":"...","credential":"..."}, compact.
std::string ice_server_json(const IceServer& server);

}  // namespace qmz_common::webrtc
