// File-system operations whose spelling differs between the platforms.
#pragma once

#include <filesystem>

#include "libs/qmz_common/src/error/error.h"

namespace port {

using qmz_common::Result;

// Flushes a file's data to stable storage (a full flush on platforms that tell a
// drive-cache flush apart from fsync).
Result<> full_sync(int fd);
// Makes a rename in this directory durable.
Result<> sync_directory(const std::filesystem::path& dir);
// Creates a directory and its missing ancestors with mode 0700; existing ones are
// left as they are. A non-directory in the way is an error.
Result<> create_private_directories(const std::filesystem::path& dir);

}  // namespace port
