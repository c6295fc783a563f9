#include "libs/port/disk_image/disk_image.h"

#include <sys/stat.h>

namespace port {

Result<CommandOutput> attach_disk_image(const std::string& image, const std::string& mount_point) {
  struct stat st {};
  if (::stat(image.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return CommandOutput{{true, 32}, "", "mount: " + image + ": not a regular file\n"};
  return run_captured({"/usr/bin/mount", "-t", "squashfs", "-o", "ro,nodev,nosuid,noexec,loop",
                       image, mount_point});
}

Result<ExitStatus> detach_disk_image(const std::string& mount_point) {
  return run_inherited({"/usr/bin/umount", "--lazy", mount_point});
}

Result<CommandOutput> copy_tree(const std::string& source, const std::string& destination) {
  return run_captured({"/usr/bin/cp", "-aT", "--", source, destination});
}

}  // namespace port
