// option get|set, options, local-option get|set: the option look-up of the user
// running the tool (HOME), exactly as the library does it.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "libs/qmz_common/src/config/local_config.h"
#include "libs/qmz_common/src/config/options.h"
#include "tools/vantorel-dev/command.h"
#include "tools/vantorel-dev/settings_hook.h"

namespace vantorel_dev {

namespace {

namespace config = qmz_common::config;

// Reads and writes options through the library's config functions, or prints the whole map as
// KEY=VALUE lines. option and local_option differ only in the usage text and the look-up and
// setter lambdas they pass to get_or_set, which picks the action from the argument count and the
// first word. Each command runs apply_settings_hook before it touches the configuration and gives
// up with status 2 if that fails.
constexpr std::string_view kOptionUsage = "option get KEY | option set KEY VALUE";
constexpr std::string_view kOptionsUsage = "options";
constexpr std::string_view kLocalUsage = "local-option get KEY | local-option set KEY VALUE";

int saved(const qmz_common::Result<>& result) {
  if (result) return 0;
  std::fprintf(stderr, "vantorel-dev: %s\n", result.error().message().c_str());
  return 1;
}

int print_line(const std::string& value) {
  std::printf("%s\n", value.c_str());
  return 0;
}

// get KEY | set KEY VALUE over one pair of look-up and setter.
template <class Get, class Set>
int get_or_set(Args args, std::string_view usage, Get get, Set set) {
  // Runs ahead of the argument checks, so a failing hook gives 2 even for a malformed command
  // line; options checks its arguments first.
  if (!apply_settings_hook()) return 2;
  // Count and word must both match: `get` followed by two words falls through to the usage error.
  if (args.size() == 2 && args[0] == "get") return print_line(get(args[1]));
  if (args.size() == 3 && args[0] == "set")
    return saved(set(std::string(args[1]), std::string(args[2])));
  return usage_error(usage);
}

int option(Args args) {
  return get_or_set(
      args, kOptionUsage, [](std::string_view k) { return config::get_option(k); },
      [](std::string k, std::string v) { return config::set_option(std::move(k), std::move(v)); });
}

int local_option(Args args) {
  return get_or_set(
      args, kLocalUsage, [](std::string_view k) { return config::get_local_option(k); },
      [](std::string k, std::string v) {
        return config::set_local_option(std::move(k), std::move(v));
      });
}

int options(Args args) {
  if (!args.empty()) return usage_error(kOptionsUsage);
  if (!apply_settings_hook()) return 2;
  const config::OptionMap all = config::get_options();
  std::vector<std::pair<std::string, std::string>> sorted(all.begin(), all.end());
  // Pairs compare by key first, so the lines come out in byte order whatever order the map
  // iterates in: B=1 before a=2.
  std::sort(sorted.begin(), sorted.end());
  for (const auto& [k, v] : sorted) std::printf("%s=%s\n", k.c_str(), v.c_str());
  return 0;
}

// These strings are built at start-up in the order written, and the Register objects below are
// constructed from them, so they must stay above.
const std::string kSeeOptions = "  (VANTOREL_DEV_SETTINGS: see options)";
const std::string kOptionHelp = std::string(kOptionUsage) + kSeeOptions;
const std::string kLocalHelp = std::string(kLocalUsage) + kSeeOptions;
const std::string kOptionsHelp = std::string(kOptionsUsage) + "\n" + std::string(kSettingsHookUsage);

const Register option_cmd{"option", kOptionHelp, option};
const Register options_cmd{"options", kOptionsHelp, options};
const Register local_option_cmd{"local-option", kLocalHelp, local_option};

}  // namespace

}  // namespace vantorel_dev
