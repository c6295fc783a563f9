// Attaching a verified update image read-only at a private mount directory below
// /tmp, and detaching it again. mount_dmg leaves nothing attached and no directory
// behind when it fails; detach_dmg and remove_dmg_mount_dir never fail to their
// caller (their failures are logged at warn).
#pragma once

#include <string>

#include "libs/qmz_common/src/error/error.h"

namespace libvantorel::platform::macos {

// The mount directory, with the image attached there.
qmz_common::Result<std::string> mount_dmg(const std::string& image);
// Detaches (forced) and removes the directory.
void detach_dmg(std::string mount_dir);
// Removes the directory, which must be empty; one already gone is no failure.
void remove_dmg_mount_dir(const std::string& path);

}  // namespace libvantorel::platform::macos
