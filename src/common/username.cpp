#include "src/common/username.h"

#include "libs/port/process/process.h"
#include "libs/port/users/users.h"

namespace libvantorel::common {

std::string current_username() {
  auto name = port::user_name_of(port::effective_uid());
  if (!name) return "Unknown";
  while (!name->empty() && name->back() == '\0') name->pop_back();
  return name->empty() ? std::string("Unknown") : *name;
}

}  // namespace libvantorel::common
