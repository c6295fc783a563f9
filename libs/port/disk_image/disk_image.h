// Update disk images and copying a tree out of one.
//
// On macOS an update image is a disk image that hdiutil attaches read-only; this
// build's kernel reads neither HFS+ nor APFS, so here an update image is a squashfs
// file system under the same name, attached read-only by a loop mount of that fixed
// type (never probed) with devices, set-id bits and execution off, and detached
// lazily (the forced detach). A tree is copied as ditto copies it: the destination is
// made or merged into, links, modes, owners and times kept.
// Errors: the tool could not be started; its exit status and standard error are
// returned for the caller to judge. An image that is not a regular file (a FIFO
// would stall the loop set-up for ever) is refused before mount runs, reported as
// mount reports a failed mount: status 32 and "mount: IMAGE: not a regular file".
// A detach whose unmount succeeded but whose device stays attached (something still
// holds it) is the error "DEVICE is still attached".
#pragma once

#include <string>

#include "libs/port/command/command.h"

namespace port {

// Standard output and error captured.
Result<CommandOutput> attach_disk_image(const std::string& image, const std::string& mount_point);
// Output goes to this process's own streams. Success: the unmount's exit status, and
// when that is a success the image's device released as well.
Result<ExitStatus> detach_disk_image(const std::string& mount_point);
// Output captured.
Result<CommandOutput> copy_tree(const std::string& source, const std::string& destination);

}  // namespace port
