// app-name, paths: the edition rule and the path builders as the library sees them.
#include <cstdio>

#include "libs/qmz_common/src/config/app_name.h"
#include "libs/qmz_common/src/config/paths.h"
#include "tools/vantorel-dev/command.h"

namespace vantorel_dev {

namespace {

namespace config = qmz_common::config;

int app_name(Args args) {
  if (!args.empty()) return usage_error("app-name");
  std::printf("%s\n", config::app_name().c_str());
  return 0;
}

// Prints one "label: path" line per file or socket. The labels are fixed text of this tool, while
// the argument is the suffix handed to the path builder: "" gives the plain name, "2", "_local"
// and "_service" the variants.
int paths(Args args) {
  if (!args.empty()) return usage_error("paths");
  // The string returned lives until the end of the full printf expression, so its c_str() stays
  // valid for the call.
  std::printf("config: %s\n", config::config_file_path("").c_str());
  std::printf("config2: %s\n", config::config_file_path("2").c_str());
  std::printf("local_config: %s\n", config::config_file_path("_local").c_str());
  std::printf("log: %s\n", config::log_path().c_str());
  std::printf("ipc_service: %s\n", config::ipc_path("_service").c_str());
  std::printf("ipc: %s\n", config::ipc_path("").c_str());
  return 0;
}

const Register app_name_cmd{"app-name", "app-name", app_name};
const Register paths_cmd{"paths", "paths", paths};

}  // namespace

}  // namespace vantorel_dev
