// The scheduler's real steps and the fixed system paths.
#include "libs/qmz_common/src/config/app_name.h"
#include "libs/qmz_common/src/config/options.h"
#include "src/common/software_update.h"
#include "src/platform/macos/root_update.h"
#include "src/updater/active_sessions.h"
#include "src/updater/auto_update.h"
#include "src/updater/download/download.h"

namespace libvantorel::updater {

// Binds the function fields to the real operations and leaves `lock_path`, `failure_marker` and
// `temp_dir` at the defaults that the struct declares. A function field added to `AutoUpdateSteps`
// has to be set here as well: calling an empty `std::function` throws `std::bad_function_call`.
// The lambdas capture nothing, so the returned value depends on no other object's lifetime and can
// be copied freely.
AutoUpdateSteps default_auto_update_steps() {
  AutoUpdateSteps steps;
  steps.sessions_idle = [] { return has_no_active_connections_blocking(); };
  steps.check_software_update = [] { return common::check_software_update_blocking(); };
  steps.software_update_url = [] { return common::software_update_url(); };
  steps.fetch_metadata = [](const std::string& release_url, const UpdateSelector& selector) {
    return fetch_verified_update_metadata(release_url, selector);
  };
  steps.url_allowed = [](std::string_view url) { return check_update_url_allowlist(url); };
  steps.download = [](const std::string& url, const std::filesystem::path& dest, std::uint64_t size,
                      const std::string& sha256) { return download_update_file(url, dest, size, sha256); };
  steps.install = [](const std::string& image, const std::string& version) {
    return platform::macos::install_root_update(image, version);
  };
  steps.run_command = [](const std::vector<std::string>& argv) { return port::run_captured(argv); };
  steps.option = [](std::string_view key) { return qmz_common::config::get_option(key); };
  steps.app_name = [] { return qmz_common::config::app_name(); };
  // Goes through `sleep_whole` because a plain sleep can return early on a signal, which would
  // shorten the waits between passes.
  steps.sleep = [](std::chrono::nanoseconds d) { sleep_whole(d); };
  steps.now = [] { return std::chrono::system_clock::now(); };
  return steps;
}

}  // namespace libvantorel::updater
