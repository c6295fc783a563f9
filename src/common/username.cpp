/*
 * Asks the user database for the effective user's name and passes the answer, present or not,
 * through one clean-up step.
 */
#include "src/common/username.h"

#include "libs/port/process/process.h"
#include "libs/port/users/users.h"
#include "libs/qmz_common/src/helpers/utf8.h"

namespace libvantorel::common {

std::string current_username() { return username_or_unknown(port::user_name_of(port::effective_uid())); }

std::string username_or_unknown(std::optional<std::string> name) {
  if (!name || !qmz_common::is_valid_utf8(*name)) return "Unknown";
  while (!name->empty() && name->back() == '\0') name->pop_back();
  // Empty here includes a name of nothing but NULs.
  return name->empty() ? std::string("Unknown") : std::move(*name);
}

}  // namespace libvantorel::common
