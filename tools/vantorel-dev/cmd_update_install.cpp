// The update road from a shell: "--server" plays the user-session agent (the main
// channel's handler, so ControllingSessionCount makes it busy), gui-users and
// active-sessions ask what the updater asks, validate-app-name and update-script
// show the installer's name rule and the filled update script, update-install runs
// the root installer on a verified image.
#include <cstdio>
#include <string>

#include "src/entry/service_logger.h"
#include "src/ipc/server.h"
#include "src/platform/macos/root_update.h"
#include "src/updater/active_sessions.h"
#include "src/updater/update_script.h"
#include "tools/vantorel-dev/command.h"

namespace vantorel_dev {

namespace {

namespace updater = libvantorel::updater;

// run_ipc_server's result is read as an error without a test, so this command counts on the call
// coming back only after a failure; any return ends in exit status 1.
int agent_server(Args args) {
  if (!args.empty()) return usage_error("--server");
  auto r = libvantorel::ipc::run_ipc_server("");
  std::fprintf(stderr, "error: %s\n", r.error().message().c_str());
  return 1;
}

int gui_users(Args args) {
  if (!args.empty()) return usage_error("gui-users");
  // The ids are joined by single spaces with none at the end; with no users the output is one
  // blank line and the status is still 0.
  std::string line;
  for (auto uid : updater::gui_user_uids()) {
    if (!line.empty()) line += ' ';
    line += std::to_string(uid);
  }
  std::printf("%s\n", line.c_str());
  return 0;
}

int active_sessions(Args args) {
  if (!args.empty()) return usage_error("active-sessions");
  // The question is phrased in the negative, so true prints "idle". The exit status is 0 either
  // way, and a script has to read the word.
  std::printf("%s\n", updater::has_no_active_connections_blocking() ? "idle" : "busy");
  return 0;
}

// A refused name gives its reason on standard output with status 1, which keeps it apart from a
// usage mistake: standard error, status 2.
int validate_app_name(Args args) {
  if (args.size() != 1) return usage_error("validate-app-name NAME");
  auto checked = libvantorel::platform::macos::validate_app_name(args[0]);
  if (!checked) {
    std::printf("%s\n", checked.error().message().c_str());
    return 1;
  }
  std::printf("ok\n");
  return 0;
}

// The 11 is typed by hand, while update_script compares against kUpdateScriptSlots.size(); a
// change in the slots needs this text changed too.
constexpr std::string_view kScriptUsage = "update-script SLOT=VALUE... (all 11 slots)";

// Fills the values through the pointer each slot name resolves to. Unknown and repeated names are
// refused on the way, so the final count is a count of distinct slots.
int update_script(Args args) {
  updater::UpdateScriptValues values;
  std::size_t given = 0;
  std::string seen;
  for (std::string_view arg : args) {
    // Only the first '=' splits, so "A=b=c" gives name A and value "b=c"; "A=" gives an empty
    // value.
    const auto eq = arg.find('=');
    if (eq == std::string_view::npos) return usage_error(kScriptUsage);
    const std::string name(arg.substr(0, eq));
    std::string* slot = updater::update_script_slot(values, name);
    // The spaces around each name make the search match whole names: " AB " does not contain " B
    // ".
    if (!slot || seen.find(" " + name + " ") != std::string::npos) return usage_error(kScriptUsage);
    seen += " " + name + " ";
    *slot = std::string(arg.substr(eq + 1));
    ++given;
  }
  if (given != updater::kUpdateScriptSlots.size()) return usage_error(kScriptUsage);
  auto text = updater::update_script_text(values);
  if (!text) {
    std::fprintf(stderr, "%s\n", text.error().message().c_str());
    return 1;
  }
  // Written by length with no newline added, so redirected output holds exactly the script's
  // bytes.
  std::fwrite(text->data(), 1, text->size(), stdout);
  return 0;
}

int update_install(Args args) {
  if (args.size() != 2) return usage_error("update-install IMAGE VERSION");
  auto installed = libvantorel::platform::macos::install_root_update(std::string(args[0]), std::string(args[1]));
  if (!installed) {
    std::printf("%s\n", installed.error().message().c_str());
    return 1;
  }
  std::printf("launched\n");
  return 0;
}

const Register agent_server_cmd{"--server", "--server", agent_server, {.log_levels = libvantorel::kDefaultLogSpec}};
const Register gui_users_cmd{"gui-users", "gui-users", gui_users};
const Register active_sessions_cmd{"active-sessions", "active-sessions", active_sessions, {.log_levels = "warn"}};
const Register validate_app_name_cmd{"validate-app-name", "validate-app-name NAME", validate_app_name};
const Register update_script_cmd{"update-script", kScriptUsage, update_script};
const Register update_install_cmd{"update-install", "update-install IMAGE VERSION", update_install,
                                  {.log_levels = "info"}};

}  // namespace

}  // namespace vantorel_dev
