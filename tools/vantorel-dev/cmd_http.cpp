// api-url, http-post, http-strict, whoami: the API base URL, the HTTP clients and the
// user look-up as the service uses them, from a shell.
//   api-url API CUSTOM [--app-name NAME]   the base URL (an empty line for none)
//   http-post [--header TEXT] URL BODY...  a JSON POST with the TLS fall-backs
//   http-strict URL                        the strict client, then a GET
//   whoami                                 "user NAME custom true|false"
//   version-check [--url URL]...           the software-version check, once per URL in
//                                          turn (the built-in address without --url):
//                                          "update URL", "no update" or "error: TEXT"
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "libs/qmz_common/src/config/app_name.h"
#include "libs/qmz_common/src/helpers/async.h"
#include "libs/qmz_common/src/log/log.h"
#include "src/common/api_request.h"
#include "src/common/api_server.h"
#include "src/common/process_role.h"
#include "src/common/software_update.h"
#include "src/common/username.h"
#include "src/qmzs_http/http_client/http_client.h"
#include "tools/vantorel-dev/command.h"
#include "tools/vantorel-dev/settings_hook.h"

namespace vantorel_dev {

namespace {

namespace common = libvantorel::common;
namespace http = libvantorel::qmzs_http;

// The clients' own log lines (fall-backs, proxy failures) go to standard error.
void log_to_stderr() {
  const char* levels = std::getenv("VANTOREL_LOG");
  auto level_filter = qmz_common::log::LogSpec::parse(levels && *levels ? levels : "info");
  if (!level_filter) level_filter = qmz_common::log::LogSpec::parse("info");
  qmz_common::log::install(*level_filter, {qmz_common::log::make_stderr_sink()});
}

int api_url(Args args) {
  constexpr std::string_view usage = "api-url API CUSTOM [--app-name NAME]";
  if (args.size() != 2 && !(args.size() == 4 && args[2] == "--app-name")) return usage_error(usage);
  if (!apply_settings_hook()) return 2;
  if (args.size() == 4) qmz_common::config::APP_NAME().set(std::string(args[3]));
  std::printf("%s\n", common::api_server_url(args[0], args[1]).c_str());
  return 0;
}

int http_post(Args args) {
  constexpr std::string_view usage = "http-post [--header TEXT] URL BODY...";
  std::string header;
  if (args.size() >= 2 && args[0] == "--header") {
    header = args[1];
    args = args.subspan(2);
  }
  if (args.size() < 2) return usage_error(usage);
  if (!apply_settings_hook()) return 2;
  log_to_stderr();
  std::string body;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (i > 1) body += ' ';
    body += args[i];
  }
  auto reply = qmz_common::block_on(common::send_http_request(std::string(args[0]), body, header));
  if (!reply) {
    std::printf("error: %s\n", reply.error().message().c_str());
    return 1;
  }
  std::printf("status %u %s\n", reply->status, reply->body.c_str());
  return 0;
}

int http_strict(Args args) {
  if (args.size() != 1) return usage_error("http-strict URL");
  if (!apply_settings_hook()) return 2;
  log_to_stderr();
  auto client = http::create_strict_https_client(args[0]);
  if (!client) {
    std::printf("error: %s\n", client.error().message().c_str());
    return 1;
  }
  http::HttpRequest request;
  request.url = std::string(args[0]);
  auto outcome = client->send(request);
  if (!outcome) {
    std::printf("error: %s\n", outcome.error().detailed().c_str());
    return 1;
  }
  std::printf("status %ld\n", outcome->status);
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
  log_to_stderr();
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

const Register api_url_cmd{"api-url", "api-url API CUSTOM [--app-name NAME]", api_url};
const Register http_post_cmd{"http-post", "http-post [--header TEXT] URL BODY...", http_post};
const Register http_strict_cmd{"http-strict", "http-strict URL", http_strict};
const Register whoami_cmd{"whoami", "whoami", whoami};
const Register version_check_cmd{"version-check", "version-check [--url URL]...", version_check};

}  // namespace

}  // namespace vantorel_dev
