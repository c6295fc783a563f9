/*
 * Collects the subcommands in a registry before main starts, then runs the one named on the
 * command line. Register objects in the command files add their entries while static objects are
 * constructed; main looks up the name, sets up logging, applies the custom-client configuration if
 * the command wants it, and returns the command's status. The codec probe's child is answered
 * ahead of all this. Input-loop and usage helpers for the commands live here too.
 */
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <map>
#include <string>
#include <vector>

#include "libs/qmz_common/src/helpers/utf8.h"
#include "libs/qmz_common/src/log/log.h"
#include "src/common/custom_client.h"
#include "src/entry/service_logger.h"
#include "tools/vantorel-dev/command.h"

namespace vantorel_dev {

namespace {

struct Command {
  std::string usage;
  CommandFn run;
  Start start;
};

// Built on first use, because Register constructors in other files may run before this file's own
// statics. It is never destroyed, so it also outlives static destruction. std::less<> allows
// lookup by string_view.
std::map<std::string, Command, std::less<>>& registry() {
  static auto& commands = *new std::map<std::string, Command, std::less<>>();
  return commands;
}

// VANTOREL_LOG's levels when it parses as a level list, else the command's own.
void log_to_stderr(std::optional<std::string_view> default_levels) {
  namespace log = qmz_common::log;
  std::optional<log::LogSpec> levels;
  const char* env = std::getenv(libvantorel::kLogSpecEnv);
  if (env != nullptr && qmz_common::is_valid_utf8(env)) {
    if (auto parsed = log::LogSpec::parse(env)) levels = std::move(*parsed);
  }
  // The command's levels also apply when the variable is set but unreadable. With neither source,
  // no log is installed.
  if (!levels && default_levels) {
    if (auto parsed = log::LogSpec::parse(*default_levels)) levels = std::move(*parsed);
  }
  if (levels) log::install(std::move(*levels), {log::make_stderr_sink()});
}

void print_usage() {
  std::fputs("usage: vantorel-dev [--server] <command> [args]\n", stderr);
  for (const auto& [name, cmd] : registry()) std::fprintf(stderr, "  %s\n", cmd.usage.c_str());
}

}  // namespace

// The codec probe's child. VANTOREL_DEV_PROBE_CHILD picks its end: "exit:N", "signal:N"
// or "hang"; otherwise it exits 0 at once, like the service.
int probe_child_end() {
  const char* how = std::getenv("VANTOREL_DEV_PROBE_CHILD");
  const std::string_view end = how != nullptr ? how : "";
  // Gives the number after the prefix only if it fills the rest: "exit:3" gives 3, while "exit:3x"
  // gives nothing and the child ends with 0.
  auto number = [&](std::string_view prefix) -> std::optional<int> {
    if (!end.starts_with(prefix)) return std::nullopt;
    int n = 0;
    const auto rest = end.substr(prefix.size());
    const auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    if (ec != std::errc() || p != rest.data() + rest.size()) return std::nullopt;
    return n;
  };
  if (const auto code = number("exit:")) return *code;
  if (const auto sig = number("signal:")) {
    // The default action is restored first, since an ignored or handled signal would not end the
    // process. The return below serves signals whose default action does not end it either.
    std::signal(*sig, SIG_DFL);
    std::raise(*sig);
    return 1;
  }
  // pause returns after a handled signal, hence the loop.
  if (end == "hang")
    for (;;) ::pause();
  return 0;
}

Register::Register(std::string_view name, std::string_view usage, CommandFn run, Start start) {
  // emplace keeps an existing entry, so a second command with the same name is dropped silently.
  registry().emplace(std::string(name), Command{std::string(usage), std::move(run), start});
}

int answer_lines(const std::function<std::optional<std::string>(const std::string&)>& answer) {
  for (std::string line; std::getline(std::cin, line);) {
    const auto out = answer(line);
    if (!out) break;
    std::printf("%s\n", out->c_str());
    // Output to a pipe is buffered in blocks; without the flush, a program that waits for each
    // answer before sending its next line would stall.
    std::fflush(stdout);
  }
  return 0;
}

int usage_error(std::string_view usage) {
  // A string_view need not end in a zero byte, so its length is passed along.
  std::fprintf(stderr, "usage: vantorel-dev %.*s\n", static_cast<int>(usage.size()), usage.data());
  return 2;
}

}  // namespace vantorel_dev

int main(int argc, char** argv) {
  using namespace vantorel_dev;
  if (argc >= 2 && std::string_view(argv[1]) == "--check-hwcodec-config") return probe_child_end();
  if (argc < 2) {
    print_usage();
    return 2;
  }
  // "--server COMMAND ...": the command runs in a process of the server role, which
  // the process-role flags read from the first argument.
  const int first = argc >= 3 && std::string_view(argv[1]) == "--server" ? 2 : 1;
  // "--server" alone has argc 2 and is looked up as a command itself; "--server gui-users" has
  // argc 3 and looks up gui-users.
  auto it = registry().find(std::string_view(argv[first]));
  if (it == registry().end()) {
    std::fprintf(stderr, "vantorel-dev: unknown command '%s'\n", argv[first]);
    print_usage();
    return 2;
  }
  const Command& command = it->second;
  // Logging comes first so that records made while the custom-client file loads are not lost.
  log_to_stderr(command.start.log_levels);
  if (command.start.bundle_custom_client) libvantorel::common::load_custom_client_config();
  std::vector<std::string_view> args(argv + first + 1, argv + argc);
  return command.run(args);
}
