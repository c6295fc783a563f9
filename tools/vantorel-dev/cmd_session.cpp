// session-request socks|options: one request to the user-session process of the user
// running the tool, printing what the call returned and then what is stored locally.
#include <cstdio>
#include <map>
#include <string>

#include "libs/qmz_common/src/config/config2.h"
#include "libs/qmz_common/src/config/options.h"
#include "libs/qmz_common/src/config/socks.h"
#include "libs/qmz_common/src/helpers/async.h"
#include "libs/qmz_common/src/json/codec.h"
#include "src/ipc/data/data.h"
#include "src/ipc/session_requests.h"
#include "tools/vantorel-dev/command.h"

namespace vantorel_dev {

namespace {

namespace config = qmz_common::config;
using qmz_common::json::to_json;

constexpr std::string_view kUsage = "session-request socks|options";

void print(std::string_view label, const std::string& json) {
  std::printf("%.*s: %s\n", static_cast<int>(label.size()), label.data(), json.c_str());
}

// Sorted, so that a test can compare the line.
std::string sorted(const config::OptionMap& map) {
  return to_json(std::map<std::string, std::string>(map.begin(), map.end()));
}

int session_request(Args args) {
  if (args.size() != 1) return usage_error(kUsage);
  if (args[0] == "socks") {
    const auto returned = qmz_common::block_on(libvantorel::ipc::refresh_socks_over_ipc());
    print("returned", to_json(returned));
    print("stored", to_json(libvantorel::ipc::SocksAndWebsocket{config::get_socks(),
                                                                config::get_option("allow-websocket")}));
    return 0;
  }
  if (args[0] == "options") {
    const auto returned = qmz_common::block_on(libvantorel::ipc::fetch_options_over_ipc());
    print("returned", sorted(returned));
    print("stored", sorted(config::CONFIG2().get().options));
    return 0;
  }
  return usage_error(kUsage);
}

const Register session_request_cmd{"session-request", kUsage, session_request};

}  // namespace

}  // namespace vantorel_dev
