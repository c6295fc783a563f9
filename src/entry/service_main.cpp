#include "src/entry/service_main.h"

#include <pthread.h>

#include <cstdio>

#include "libs/port/memory/memory.h"
#include "libs/port/process/process.h"
#include "libs/qmz_common/src/helpers/utf8.h"
#include "libs/qmz_common/src/log/log.h"
#include "src/common/custom_client.h"
#include "src/common/username.h"
#include "src/entry/service_logger.h"
#include "src/ipc/server.h"
#include "src/platform/macos/launchd_plists.h"
#include "src/updater/auto_update.h"

namespace libvantorel {

namespace {

constexpr std::string_view kPlatformLog = "libvantorel::platform::macos";

}  // namespace

int service_binary_main() {
  port::share_one_heap();
  // Arguments first, as text; anything else would act on an argument it cannot name.
  auto args = port::process_arguments();
  if (!args) {
    std::fprintf(stderr, "Cannot read the command line: %s\n", args.error().message().c_str());
    return 1;
  }
  for (const auto& arg : *args) {
    if (!qmz_common::is_valid_utf8(arg)) {
      std::fprintf(stderr, "A command-line argument is not valid UTF-8\n");
      return 1;
    }
  }
  // The codec probe's child: this build probes nothing. It ends before it could read
  // files, log or serve as a second service.
  if (args->size() >= 2 && (*args)[1] == "--check-hwcodec-config") return 0;
  common::load_custom_client_config();
  if (args->size() >= 2 && (*args)[1] == "--write-plists") {
    // No logger in this mode, and nothing on standard output: the update script
    // captures it.
    if (auto written = platform::macos::write_plists(); !written) {
      std::fprintf(stderr, "Failed to write plists: %s\n", written.error().message().c_str());
      return 1;
    }
    return 0;
  }
  if (auto handle = init_service_logger("service", false)) handle.reset();
  service_main();
  return 0;
}

void service_main() {
  namespace log = qmz_common::log;
  if (log::maybe_enabled(log::Level::Info) && log::enabled(log::Level::Info, kPlatformLog))
    LOG_INFO(kPlatformLog, "Username: {}", common::current_username());
  if (auto started = updater::start_auto_update_thread(); !started)
    LOG_ERROR("libvantorel::updater", "[root-update] Failed to start scheduler thread: {}", started.error().message());
  if (auto served = ipc::run_ipc_server("_service"); !served)
    LOG_ERROR(kPlatformLog, "Failed to start ipc_service: {}", served.error().message());
}

}  // namespace libvantorel
