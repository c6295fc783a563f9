/*
 * Reads the process arguments at the first question about a role and keeps both answers in a
 * function-local static for the rest of the run. The two predicates decide from the argument they
 * are given, so they can be tried without a real command line. A process can also have neither
 * role: "--cm" is not main and not server.
 */
#include "src/common/process_role.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "libs/port/process/process.h"
#include "libs/qmz_common/src/config/app_name.h"
#include "libs/qmz_common/src/helpers/utf8.h"

namespace libvantorel::common {

namespace {

struct Roles {
  bool main;
  bool server;
};

std::optional<std::string> first_argument() {
  auto args = port::process_arguments();
  if (!args) throw std::runtime_error("cannot read the process arguments: " + args.error().message());
  // Index 0 is the program path and index 1 the first argument; arguments after these are not
  // checked.
  for (std::size_t i = 0; i < args->size() && i < 2; ++i)
    if (!qmz_common::is_valid_utf8((*args)[i]))
      throw std::runtime_error("process argument is not valid UTF-8");
  if (args->size() < 2) return std::nullopt;
  return (*args)[1];
}

// Throwing here ends the process: the roles cannot be known.
Roles compute_roles() noexcept {
  const auto first = first_argument();
  return {is_main_process_argument(first), is_server_process_argument(first)};
}

const Roles& roles() {
  static const Roles r = compute_roles();
  return r;
}

}  // namespace

bool is_main_process_argument(std::optional<std::string_view> first) noexcept {
  // "-" still counts as main, while "--" is two bytes long and does not.
  return !first || first->size() < 2 || !first->starts_with("--");
}

bool is_server_process_argument(std::optional<std::string_view> first) noexcept {
  return first && *first == "--server";
}

bool IS_MAIN_PROCESS() { return roles().main; }
bool IS_SERVER_PROCESS() { return roles().server; }

bool is_custom_client() { return qmz_common::config::app_name() != "Vantorel"; }

}  // namespace libvantorel::common
