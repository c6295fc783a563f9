// Attaching a verified update image read-only where only root can reach it, and
// detaching it again. The image is mounted on "volume" inside a private directory
// made by mktemp below /tmp (root's, mode 0700): the mounted tree's own modes take
// the place of its mount point's, so only the directory above it keeps other users
// out. mount_dmg leaves nothing attached and no directory behind when it fails;
// detach_dmg and remove_dmg_mount_dir log their failures at warn, and detach_dmg
// also returns them.
#pragma once

#include <string>

#include "libs/qmz_common/src/error/error.h"

namespace libvantorel::platform::macos {

// The mount point ("/tmp/.vantorelmount-XXXXXX/volume"), with the image attached there.
qmz_common::Result<std::string> mount_dmg(const std::string& image);
// Detaches (forced) and removes the mount point and its private directory. An error
// when the detach failed: its tool could not start, the unmount failed, or the image's
// device stayed attached ("Failed to detach DMG mount {}: {}").
qmz_common::Result<> detach_dmg(std::string mount_point);
// Removes the mount point, which must be empty, and then the private directory above
// it; one already gone is no failure.
void remove_dmg_mount_dir(const std::string& path);

}  // namespace libvantorel::platform::macos
