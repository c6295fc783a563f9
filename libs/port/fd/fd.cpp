#include "libs/port/fd/fd.h"

#include <unistd.h>

namespace port {

void UniqueFd::reset(int fd) noexcept {
  // close() is not retried on EINTR: the descriptor is released either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace port
