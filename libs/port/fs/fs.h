// File-system operations whose spelling differs between the platforms, and calls
// through descriptors as the socket directory and the pid file need them: opening
// without following a link in the last component, status, owner and mode changes
// and removals through a descriptor of the directory, so that a link planted in the
// path cannot redirect them. Every descriptor is opened close-on-exec. Errors carry the system's text and its kind (NotFound for a
// missing entry, AlreadyExists, ...).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "libs/port/fd/fd.h"
#include "libs/qmz_common/src/error/error.h"

namespace port {

using qmz_common::Result;

enum class FileType { Regular, Directory, Symlink, Socket, Other };

struct FileStatus {
  FileType type = FileType::Other;
  uid_t owner = 0;
  gid_t group = 0;
  // The 12 permission bits: set-user-id, set-group-id and sticky included.
  mode_t permissions = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// A directory, read-only; a symbolic link or anything but a directory in the last
// component fails.
Result<UniqueFd> open_directory_nofollow(const std::string& path);
// mkdir with this mode (the process's umask still applies).
Result<> create_directory(const std::string& path, mode_t mode);

Result<FileStatus> status_of(int fd);
// Follows links.
Result<FileStatus> status_of_path(const std::string& path);
// The entry `name` of the directory `dir_fd` itself, not what a link points to.
Result<FileStatus> status_at_nofollow(int dir_fd, const std::string& name);

// Changes the owner, leaving the group as it is.
Result<> change_owner(int fd, uid_t owner);
Result<> change_mode(int fd, mode_t permissions);
// Follows links.
Result<> change_mode_of_path(const std::string& path, mode_t permissions);
// Removes the entry `name` of `dir_fd`: as an (empty) directory, or else as a file;
// a link is removed itself.
Result<> remove_entry_at(int dir_fd, const std::string& name, bool as_directory);

// Opened non-blocking (a FIFO in the path cannot stall the caller), no link in the
// last component followed.
Result<UniqueFd> open_for_reading_nofollow(const std::string& path);
// The whole content of a regular file, opened as open_for_reading_nofollow opens it;
// anything else in its place (a directory, a FIFO, a socket, a device) is refused with
// InvalidInput, a missing file with NotFound.
Result<std::string> read_regular_file(const std::string& path);
// Write-only, created with `create_mode` when missing, never truncated on open.
Result<UniqueFd> open_for_writing_nofollow(const std::string& path, mode_t create_mode);
Result<std::size_t> read_some(int fd, std::span<std::uint8_t> into);
Result<std::size_t> write_some(int fd, std::span<const std::uint8_t> bytes);
Result<> truncate_to_zero(int fd);

// Flushes a file's data to stable storage (a full flush on platforms that tell a
// drive-cache flush apart from fsync).
Result<> full_sync(int fd);
// Makes a rename in this directory durable.
Result<> sync_directory(const std::filesystem::path& dir);
// Creates a directory and its missing ancestors with mode 0700; existing ones are
// left as they are. A non-directory in the way is an error.
Result<> create_private_directories(const std::filesystem::path& dir);

}  // namespace port
