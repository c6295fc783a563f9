// api-url, whoami, version-check, switch-grant: the API base URL, the user look-up,
// the software-version check and the switch-grant registration as the service uses
// them, from a shell. (The HTTP posts are line commands of `net`.)
//   api-url API CUSTOM [--app-name NAME]   the base URL (an empty line for none)
//   whoami                                 "user NAME custom true|false"
//   version-check [--url URL]...           the software-version check, once per URL in
//                                          turn (the built-in address without --url):
//                                          "update URL", "no update" or "error: TEXT"
//   switch-grant CODE [--now SECONDS]      "device ID PUBLIC_KEY_BASE64", then the
//                                          registration (its outcome in the log);
//                                          --now is the clock it reads
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "libs/qmz_common/src/config/app_name.h"
#include "libs/qmz_common/src/helpers/async.h"
#include "libs/qmz_common/src/config/config.h"
#include "libs/qmz_common/src/config/key_pair.h"
#include "libs/qmz_common/src/helpers/base64.h"
#include "src/common/api_server.h"
#include "src/common/process_role.h"
#include "src/common/software_update.h"
#include "src/common/username.h"
#include "src/qmzs_http/sync/sync.h"
#include "tools/vantorel-dev/command.h"
#include "tools/vantorel-dev/number.h"
#include "tools/vantorel-dev/settings_hook.h"

namespace vantorel_dev {

namespace {

namespace common = libvantorel::common;

int api_url(Args args) {
  constexpr std::string_view usage = "api-url API CUSTOM [--app-name NAME]";
  if (args.size() != 2 && !(args.size() == 4 && args[2] == "--app-name")) return usage_error(usage);
  if (!apply_settings_hook()) return 2;
  if (args.size() == 4) qmz_common::config::APP_NAME().set(std::string(args[3]));
  std::printf("%s\n", common::api_server_url(args[0], args[1]).c_str());
  return 0;
}

int whoami(Args args) {
  if (!args.empty()) return usage_error("whoami");
  if (!apply_settings_hook()) return 2;
  std::printf("user %s custom %s\n", common::current_username().c_str(),
              common::is_custom_client() ? "true" : "false");
  return 0;
}

int version_check(Args args) {
  constexpr std::string_view usage = "version-check [--url URL]...";
  std::vector<std::string> urls;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (args[i] != "--url" || i + 1 >= args.size()) return usage_error(usage);
    urls.emplace_back(args[i + 1]);
  }
  if (urls.empty()) urls.emplace_back(common::version_service_url());
  if (!apply_settings_hook()) return 2;
  int status = 0;
  for (const auto& url : urls) {
    auto result = common::check_software_update_blocking(url);
    const std::string found = common::software_update_url();
    if (!result) {
      std::printf("error: %s\n", result.error().message().c_str());
      status = 1;
    } else if (found.empty()) {
      std::printf("no update\n");
    } else {
      std::printf("update %s\n", found.c_str());
    }
    std::fflush(stdout);
  }
  return status;
}

int switch_grant(Args args) {
  constexpr std::string_view usage = "switch-grant CODE [--now SECONDS]";
  if (args.size() != 1 && !(args.size() == 3 && args[1] == "--now")) return usage_error(usage);
  std::optional<std::int64_t> now;
  if (args.size() == 3 && !(now = parse_number<std::int64_t>(args[2]))) return usage_error(usage);
  if (!apply_settings_hook()) return 2;
  const auto pair = qmz_common::config::get_key_pair();
  std::printf("device %s %s\n", qmz_common::config::get_id().c_str(),
              qmz_common::base64_encode(pair.public_key).c_str());
  std::fflush(stdout);
  qmz_common::block_on(libvantorel::qmzs_http::sync::register_switch_grant_at(std::string(args[0]), now));
  return 0;
}

const Register api_url_cmd{"api-url", "api-url API CUSTOM [--app-name NAME]", api_url};
const Register whoami_cmd{"whoami", "whoami", whoami};
// The clients' own log lines (fall-backs, proxy failures) show by default.
const Register version_check_cmd{"version-check", "version-check [--url URL]...", version_check,
                                 {.log_levels = "info"}};
const Register switch_grant_cmd{"switch-grant", "switch-grant CODE [--now SECONDS]", switch_grant,
                                {.log_levels = "info"}};

}  // namespace

}  // namespace vantorel_dev
