// Subcommand registry of vantorel-dev. A command file registers itself with
//   static const Register reg{"name", "usage line", run};
// run gets the arguments after the subcommand name and returns the exit status.
// Before it runs, every command has its log records on standard error at the levels
// of VANTOREL_LOG, and the custom-client file of the bundle holding the executable
// applied (its application name, as the product's programs take it).
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantorel_dev {

using Args = std::span<const std::string_view>;
using CommandFn = std::function<int(Args)>;

// How a command's process is prepared before it runs.
struct Start {
  // The levels of its log records on standard error when VANTOREL_LOG holds none;
  // nothing: no records then.
  std::optional<std::string_view> log_levels;
  // Off for a command that applies a custom-client file of its own choosing.
  bool bundle_custom_client = true;
};

struct Register {
  Register(std::string_view name, std::string_view usage, CommandFn run, Start start = {});
};

// Answers standard input line by line: each answer is printed as one line and
// flushed; no answer ends the loop. Gives exit status 0.
int answer_lines(const std::function<std::optional<std::string>(const std::string&)>& answer);

// Prints "usage: vantorel-dev <usage>" to standard error and gives exit status 2.
int usage_error(std::string_view usage);

}  // namespace vantorel_dev
