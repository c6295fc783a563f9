// The platform's copy of one regular file: a clone where the file system can make
// one; otherwise the destination is opened for writing (created or truncated) with
// the source's permission bits and receives its data, then its owner, mode and times.
// The source is opened without following a link. Errors: the system's error of the
// step that failed, with the path in front.
#pragma once

#include <string>

#include "libs/qmz_common/src/error/error.h"

namespace port {

qmz_common::Result<> copy_file_with_metadata(const std::string& source, const std::string& destination);

}  // namespace port
