// The auto-update scheduler from a shell, with the real steps and the fixed paths:
// update-pass runs one pass now and prints its outcome and the wait that would follow
// ("outcome error wait 1800"); update-backoff runs the start-up (the first wait, the
// failure marker's back-off and its removal) printing each wait as "sleep S" (seconds,
// to the nanosecond) instead of sleeping. The scheduler's log lines (info and up
// unless VANTOREL_LOG says otherwise) go to standard error.
#include <cstdio>
#include <string>

#include "src/updater/auto_update.h"
#include "tools/vantorel-dev/command.h"
#include "tools/vantorel-dev/settings_hook.h"

namespace vantorel_dev {

namespace {

namespace updater = libvantorel::updater;

// 1699.75, 30, 0.000000001: whole seconds, then the nanoseconds without trailing zeros.
std::string seconds_text(std::chrono::nanoseconds d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  std::string text = std::to_string(secs.count());
  if (const auto ns = (d - secs).count(); ns != 0) {
    std::string frac = std::to_string(1000000000 + ns).substr(1);
    while (frac.ends_with('0')) frac.pop_back();
    text += "." + frac;
  }
  return text;
}

int update_pass(Args args) {
  if (!args.empty()) return usage_error("update-pass");
  if (!apply_settings_hook()) return 2;
  const auto result = updater::auto_update_pass(updater::default_auto_update_steps());
  std::printf("outcome %s wait %lld\n", std::string(updater::outcome_name(result.outcome)).c_str(),
              static_cast<long long>(updater::wait_after(result.outcome).count()));
  return 0;
}

int update_backoff(Args args) {
  if (!args.empty()) return usage_error("update-backoff");
  if (!apply_settings_hook()) return 2;
  auto steps = updater::default_auto_update_steps();
  steps.sleep = [](std::chrono::nanoseconds d) {
    std::printf("sleep %s\n", seconds_text(d).c_str());
    std::fflush(stdout);
  };
  updater::auto_update_start(steps);
  return 0;
}

const Register update_pass_cmd{"update-pass", "update-pass", update_pass, {.log_levels = "info"}};
const Register update_backoff_cmd{"update-backoff", "update-backoff", update_backoff, {.log_levels = "info"}};

}  // namespace

}  // namespace vantorel_dev
