// custom-client PATH [--key PUBLIC_KEY]: applies a custom-client file as the program
// main does, then prints the application name and every settings map, sorted.
// --key verifies with another public key (base64) than the build's, for files signed
// with a test key; only this developers' tool offers that.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "libs/qmz_common/src/config/app_name.h"
#include "src/common/custom_client.h"
#include "tools/vantorel-dev/command.h"
#include "tools/vantorel-dev/settings_hook.h"

namespace vantorel_dev {

namespace {

namespace config = qmz_common::config;

int custom_client(Args args) {
  constexpr std::string_view usage = "custom-client PATH [--key PUBLIC_KEY_BASE64]";
  if (args.size() != 1 && !(args.size() == 3 && args[1] == "--key")) return usage_error(usage);
  std::optional<std::string_view> key;
  if (args.size() == 3) key = args[2];
  libvantorel::common::apply_custom_client_file(std::string(args[0]), key);

  std::vector<std::string> lines;
  for (const auto& [name, map] : settings_maps())
    for (const auto& [k, v] : map().get()) lines.push_back(fmt::format("{} {}={}", name, k, v));
  std::sort(lines.begin(), lines.end());
  std::printf("APP_NAME %s\n", config::app_name().c_str());
  for (const auto& l : lines) std::printf("%s\n", l.c_str());
  return 0;
}

// The file given is the only one applied: the bundle's would add its own settings.
const Register custom_client_cmd{"custom-client", "custom-client PATH [--key PUBLIC_KEY_BASE64]",
                                 custom_client, {.log_levels = "error", .bundle_custom_client = false}};

}  // namespace

}  // namespace vantorel_dev
