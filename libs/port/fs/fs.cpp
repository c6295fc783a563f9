/*
 * Wraps POSIX file calls so that a failure comes back as an error value built from errno. Opens go
 * through one retrying helper that adds close-on-exec, and the status calls share one conversion
 * from struct stat. A caller that must not be redirected by a link opens without following, then
 * does its checks and changes through the descriptor, which keeps naming the same file even if the
 * path is replaced. Reading a whole file follows that order: open, check the type, read to the
 * end.
 */
#include "libs/port/fs/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace port {

namespace {

using qmz_common::Error;

// Has to be called straight after the failing system call, before anything else can change errno.
std::unexpected<Error> last_error() { return std::unexpected(Error::last_os_error()); }

// A kind not tested here, such as a FIFO or a device, keeps the default FileType::Other.
FileStatus from_stat(const struct stat& st) {
  FileStatus s;
  if (S_ISREG(st.st_mode)) s.type = FileType::Regular;
  else if (S_ISDIR(st.st_mode)) s.type = FileType::Directory;
  else if (S_ISLNK(st.st_mode)) s.type = FileType::Symlink;
  else if (S_ISSOCK(st.st_mode)) s.type = FileType::Socket;
  s.owner = st.st_uid;
  s.group = st.st_gid;
  // The mask drops the file type bits: a regular file with st_mode 0104711 yields 04711.
  s.permissions = st.st_mode & 07777;
  s.device = static_cast<std::uint64_t>(st.st_dev);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  return s;
}

// The mode matters only when flags contain O_CREAT. Close-on-exec is set within open itself, so no
// other thread can fork and exec between the two steps and leak the descriptor.
Result<UniqueFd> open_retrying(const std::string& path, int flags, mode_t mode = 0) {
  while (true) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return last_error();
  }
}

}  // namespace

Result<UniqueFd> open_directory_nofollow(const std::string& path) {
  return open_retrying(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

Result<> create_directory(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return last_error();
  return {};
}

Result<FileStatus> status_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  return from_stat(st);
}

Result<FileStatus> status_of_path(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return last_error();
  return from_stat(st);
}

Result<FileStatus> status_at_nofollow(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  return from_stat(st);
}

Result<> change_owner(int fd, uid_t owner) {
  // A group of -1 tells fchown to leave the group alone.
  if (::fchown(fd, owner, static_cast<gid_t>(-1)) != 0) return last_error();
  return {};
}

Result<> change_mode(int fd, mode_t permissions) {
  if (::fchmod(fd, permissions) != 0) return last_error();
  return {};
}

Result<> change_mode_of_path(const std::string& path, mode_t permissions) {
  if (::chmod(path.c_str(), permissions) != 0) return last_error();
  return {};
}

Result<> remove_entry_at(int dir_fd, const std::string& name, bool as_directory) {
  if (::unlinkat(dir_fd, name.c_str(), as_directory ? AT_REMOVEDIR : 0) != 0) return last_error();
  return {};
}

Result<UniqueFd> open_for_reading_nofollow(const std::string& path) {
  return open_retrying(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
}

Result<std::string> read_regular_file(const std::string& path) {
  auto fd = open_for_reading_nofollow(path);
  if (!fd) return std::unexpected(fd.error());
  // The type is taken from the open descriptor, so the file checked is the file read, even if the
  // path is replaced meanwhile.
  auto st = status_of(fd->get());
  if (!st) return std::unexpected(st.error());
  if (st->type != FileType::Regular)
    return qmz_common::fail(qmz_common::ErrorKind::InvalidInput, "not a regular file: " + path);
  std::string text;
  std::uint8_t buf[8192];
  while (true) {
    auto n = read_some(fd->get(), buf);
    if (!n) return std::unexpected(n.error());
    // Zero bytes means end of file; a short read does not, so the loop goes on until it sees zero.
    if (*n == 0) return text;
    text.append(reinterpret_cast<const char*>(buf), *n);
  }
}

Result<UniqueFd> open_for_writing_nofollow(const std::string& path, mode_t create_mode) {
  // Without O_TRUNC an existing file keeps its content until the caller asks for truncate_to_zero.
  // With O_NONBLOCK, a FIFO that has no reader fails at once.
  return open_retrying(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, create_mode);
}

// May return fewer bytes than asked for; only an interrupted call is repeated.
Result<std::size_t> read_some(int fd, std::span<std::uint8_t> into) {
  while (true) {
    const ssize_t n = ::read(fd, into.data(), into.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

// May write only part of the bytes; the caller has to send the rest.
Result<std::size_t> write_some(int fd, std::span<const std::uint8_t> bytes) {
  while (true) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

Result<> truncate_to_zero(int fd) {
  while (::ftruncate(fd, 0) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

Result<> full_sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return qmz_common::fail_errno(errno, "fsync");
  }
  return {};
}

Result<> sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return qmz_common::fail_errno(errno, "open " + dir.string());
  const int rc = ::fsync(fd);
  // Saved here because close may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return qmz_common::fail_errno(err, "fsync " + dir.string());
  return {};
}

// Works from the deepest existing ancestor down: for /a/b/c with only /a present, the recursion
// stops at /a, then /a/b and /a/b/c are made.
Result<> create_private_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return qmz_common::fail_errno(ENOTDIR, "mkdir " + dir.string());
  }
  const auto parent = dir.parent_path();
  // The root is its own parent, and a plain relative name has an empty one; both end the
  // recursion.
  if (!parent.empty() && parent != dir) {
    if (auto r = create_private_directories(parent); !r) return r;
  }
  // EEXIST is accepted because another process may have made the directory since the stat. It also
  // covers a trailing slash: for /a/b/ the parent is /a/b, already made by the recursion.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return qmz_common::fail_errno(errno, "mkdir " + dir.string());
  return {};
}

}  // namespace port
