#include "libs/port/console/console.h"

#include <sys/stat.h>

namespace port {

std::optional<uid_t> console_owner() noexcept {
  struct stat st {};
  if (::stat("/dev/console", &st) != 0) return std::nullopt;
  return st.st_uid;
}

}  // namespace port
