#include "libs/port/fs/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace port {

Result<> full_sync(int fd) {
  if (::fsync(fd) != 0) return qmz_common::fail_errno(errno, "fsync");
  return {};
}

Result<> sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return qmz_common::fail_errno(errno, "open " + dir.string());
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return qmz_common::fail_errno(err, "fsync " + dir.string());
  return {};
}

Result<> create_private_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return qmz_common::fail_errno(ENOTDIR, "mkdir " + dir.string());
  }
  const auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto r = create_private_directories(parent); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return qmz_common::fail_errno(errno, "mkdir " + dir.string());
  return {};
}

}  // namespace port
