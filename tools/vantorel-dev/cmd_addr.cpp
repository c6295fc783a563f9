// addr split|offset|default-port, ws-url: the address texts and the WebSocket URL
// rule from a shell (options of the user running the tool, HOME).
#include <cstdio>
#include <iostream>
#include <string>

#include "libs/qmz_common/src/socket_client/address.h"
#include "libs/qmz_common/src/socket_client/websocket_url.h"
#include "tools/vantorel-dev/command.h"
#include "tools/vantorel-dev/settings_hook.h"

namespace vantorel_dev {

namespace {

constexpr std::string_view kAddrUsage =
    "addr split TEXT | addr offset TEXT N | addr default-port TEXT PORT";

// Splits, offsets or completes one address text. Text that split_host_port refuses prints "none"
// and still gives status 0, so a script must read the output; only a wrong command form or number
// ends in the usage error.
int addr(Args args) {
  if (args.size() == 2 && args[0] == "split") {
    const auto s = qmz_common::split_host_port(args[1]);
    if (s) std::printf("%s %d\n", s->first.c_str(), s->second);
    else std::printf("none\n");
    return 0;
  }
  if (args.size() == 3 && (args[0] == "offset" || args[0] == "default-port")) {
    // The number is parsed before either rule runs, so a bad N or PORT prints no address at all.
    const auto n = qmz_common::parse_port_i32(args[2]);
    if (!n) return usage_error(kAddrUsage);
    const std::string out = args[0] == "offset" ? qmz_common::offset_port(args[1], *n)
                                                : qmz_common::with_default_port(args[1], *n);
    std::printf("%s\n", out.c_str());
    return 0;
  }
  return usage_error(kAddrUsage);
}

int ws_url(Args args) {
  if (!args.empty()) return usage_error("ws-url < targets");
  // Must come before the first line is read: a failed hook ends with status 2 and no URL printed.
  if (!apply_settings_hook()) return 2;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::printf("%s\n", qmz_common::websocket_url_for(line).c_str());
    // Standard output to a pipe is block-buffered; without the flush a caller that waits for each
    // URL before sending the next target would hang.
    std::fflush(stdout);
  }
  return 0;
}

const Register addr_cmd{"addr", kAddrUsage, addr};
const Register ws_url_cmd{"ws-url", "ws-url < targets  (one URL per line; VANTOREL_DEV_SETTINGS: see options)",
                          ws_url};

}  // namespace

}  // namespace vantorel_dev
