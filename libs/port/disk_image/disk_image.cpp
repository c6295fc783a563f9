/*
 * Runs the system's mount, umount and cp tools and hands their exit status back to the caller.
 * Detaching needs a fixed order: the device behind the mount point is read from the mount table
 * while the mount is still listed, then the unmount runs, then the device is polled until it no
 * longer has an image bound.
 */
#include "libs/port/disk_image/disk_image.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace port {

namespace {

// A mount point as /proc/self/mountinfo writes it: space, tab, newline and backslash
// as octal escapes.
std::string unescape_mount_field(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // The bound keeps all three digits inside the field: "\040" has size 4, so at index 0 the test
    // is 0 + 3 < 4 and the escape becomes character 32, a space. A backslash without three octal
    // digits after it is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string octal = field.substr(i + 1, 3);
      if (octal.find_first_not_of("01234567") == std::string::npos) {
        out.push_back(static_cast<char>(std::stoi(octal, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// The device mounted last at `mount_point` ("/dev/loop3"); none when nothing is.
std::optional<std::string> mounted_device(const std::string& mount_point) {
  std::error_code ec;
  // The mount table lists resolved paths, so links in the argument are resolved before comparing;
  // if that fails, the path is compared as given.
  const std::string wanted = std::filesystem::weakly_canonical(mount_point, ec).string();
  std::ifstream in("/proc/self/mountinfo");
  std::optional<std::string> device;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, point;
    fields >> id >> parent >> numbers >> root >> point;
    if (unescape_mount_field(point) != (ec ? mount_point : wanted)) continue;
    // The number of optional fields before " - " varies, so type and source are found from the
    // separator and not by position.
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string type, source;
    tail >> type >> source;
    // No break here: a later line for the same mount point overwrites the earlier one.
    device = unescape_mount_field(source);
  }
  return device;
}

// A loop device stays bound while anything still holds it; it lets go of its image
// at its last close, which follows the unmount at once.
bool loop_device_attached(const std::string& device) {
  constexpr std::string_view prefix = "/dev/";
  if (!device.starts_with(prefix) || !device.substr(prefix.size()).starts_with("loop")) return false;
  const std::string bound = "/sys/block/" + device.substr(prefix.size()) + "/loop/backing_file";
  // Waits at most about 2 seconds, 40 checks 50 ms apart, and ends early once the sysfs file
  // cannot be reached.
  for (int tries = 0; tries < 40; ++tries) {
    if (::access(bound.c_str(), F_OK) != 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace

Result<CommandOutput> attach_disk_image(const std::string& image, const std::string& mount_point) {
  struct stat st {};
  // A path that cannot be examined goes on to mount, which then reports the failure itself.
  if (::stat(image.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return CommandOutput{{true, 32}, "", "mount: " + image + ": not a regular file\n"};
  return run_captured({"/usr/bin/mount", "-t", "squashfs", "-o", "ro,nodev,nosuid,noexec,loop",
                       image, mount_point});
}

Result<ExitStatus> detach_disk_image(const std::string& mount_point) {
  const auto device = mounted_device(mount_point);
  auto status = run_inherited({"/usr/bin/umount", "--lazy", mount_point});
  if (!status || !status->success() || !device) return status;
  if (loop_device_attached(*device))
    return qmz_common::fail(*device + " is still attached");
  return status;
}

Result<CommandOutput> copy_tree(const std::string& source, const std::string& destination) {
  // With -T the destination is the tree itself, not a directory to put the source into; "--" keeps
  // a path with a leading dash from being read as an option.
  return run_captured({"/usr/bin/cp", "-aT", "--", source, destination});
}

}  // namespace port
