// Subcommand registry of vantorel-dev. A command file registers itself with
//   static const Register reg{"name", "usage line", run};
// run gets the arguments after the subcommand name and returns the exit status.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantorel_dev {

using Args = std::span<const std::string_view>;
using CommandFn = std::function<int(Args)>;

struct Register {
  Register(std::string_view name, std::string_view usage, CommandFn run);
};

// Answers standard input line by line: each answer is printed as one line and
// flushed; no answer ends the loop. Gives exit status 0.
int answer_lines(const std::function<std::optional<std::string>(const std::string&)>& answer);

// Prints "usage: vantorel-dev <usage>" to standard error and gives exit status 2.
int usage_error(std::string_view usage);

}  // namespace vantorel_dev
