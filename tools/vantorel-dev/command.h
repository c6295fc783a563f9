// Subcommand registry of vantorel-dev. A command file registers itself with
//   static const Register reg{"name", "usage line", run};
// run gets the arguments after the subcommand name and returns the exit status.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace vantorel_dev {

using Args = std::span<const std::string_view>;
using CommandFn = std::function<int(Args)>;

struct Register {
  Register(std::string_view name, std::string_view usage, CommandFn run);
};

// Prints "usage: vantorel-dev <usage>" to standard error and gives exit status 2.
int usage_error(std::string_view usage);

}  // namespace vantorel_dev
