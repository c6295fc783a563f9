// The WebSocket URL of a TCP target, when "allow-websocket" is "Y": an IP target keeps
// its address and gets the TCP port plus 2 (plus 3 for the port just below the
// rendezvous port); a host name gets "/ws/id" for the rendezvous port and the one
// below it, "/ws/relay" for others, with "websocket-port" as its port only for the
// configured server hosts, and "wss" when "api-server" starts with "https". Anything
// it cannot interpret comes back unchanged (the TCP path). Reads the options on every
// call; never fails. An unusable "websocket-port" for a server host is a warning at
// most once per 60 seconds (target "qmz_common::websocket").
#pragma once

#include <string>
#include <string_view>

namespace qmz_common {

std::string websocket_url_for(std::string_view target);

}  // namespace qmz_common
