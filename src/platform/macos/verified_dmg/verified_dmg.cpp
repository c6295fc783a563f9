/*
 * Mounts a disk image on a directory made for it and later takes both away. mount_dmg makes the
 * outer directory, then the mount point in it, then attaches. The path it returns is what
 * detach_dmg expects. Failed attaches and detaches both clean up through remove_dmg_mount_dir,
 * which works from the inside out.
 */
#include "src/platform/macos/verified_dmg/verified_dmg.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "libs/port/command/command.h"
#include "libs/port/disk_image/disk_image.h"
#include "libs/qmz_common/src/helpers/utf8.h"
#include "libs/qmz_common/src/log/log.h"
#include "src/common/custom_client.h"

namespace libvantorel::platform::macos {

namespace {

constexpr std::string_view kLog = "libvantorel::platform::macos::verified_dmg";

using qmz_common::fail;

// remove_dmg_mount_dir recognises directories made here by these two names. The mktemp template in
// mount_dmg spells the prefix out again, so the two must change together.
constexpr std::string_view kVolume = "volume";
constexpr std::string_view kPrivatePrefix = ".vantorelmount-";

std::string trimmed_text(const std::string& bytes) {
  return std::string(common::trim_unicode_whitespace(qmz_common::utf8_lossy(bytes)));
}

// Removes an empty directory; true when it is gone (or was never there).
bool remove_private_dir(const std::string& path) {
  // rmdir removes only empty directories, so files on a volume that is still mounted cannot be
  // deleted by this cleanup.
  if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return true;
  const auto e = qmz_common::Error::from_errno(errno);
  LOG_WARN(kLog, "Failed to remove DMG mount directory {}: {}", path, e.message());
  return false;
}

}  // namespace

qmz_common::Result<std::string> mount_dmg(const std::string& image) {
  auto made = port::run_captured({"/usr/bin/mktemp", "-d", "/tmp/.vantorelmount-XXXXXX"});
  if (!made) return std::unexpected(made.error());
  if (!made->status.success())
    return fail(fmt::format("Failed to create a private DMG mount directory: {}", trimmed_text(made->err)));
  // Strict here, though messages use the lossy form: these bytes become a path, and a replaced
  // character would name another directory.
  if (!qmz_common::is_valid_utf8(made->out))
    return fail(qmz_common::ErrorKind::InvalidData, "Invalid DMG mount directory: invalid utf-8 sequence");
  const std::string private_dir(common::trim_unicode_whitespace(made->out));
  if (private_dir.empty()) return fail("Failed to create a private DMG mount directory");

  const std::string mount_point = private_dir + "/" + std::string(kVolume);
  if (::mkdir(mount_point.c_str(), 0700) != 0) {
    // errno is captured before the cleanup, whose rmdir may overwrite it. Only the outer directory
    // exists at this point.
    const auto e = qmz_common::Error::from_errno(errno);
    remove_private_dir(private_dir);
    return fail(fmt::format("Failed to create a private DMG mount directory: {}", e.message()));
  }
  auto attached = port::attach_disk_image(image, mount_point);
  if (!attached) {
    remove_dmg_mount_dir(mount_point);
    return std::unexpected(attached.error());
  }
  // The tool ran but reported failure, unlike the case above where it gave no status. Both must
  // remove the two directories.
  if (!attached->status.success()) {
    remove_dmg_mount_dir(mount_point);
    return fail(fmt::format("Failed to attach DMG image at {} to {}: {}: {}", image, mount_point,
                            attached->status.to_string(), trimmed_text(attached->err)));
  }
  return mount_point;
}

qmz_common::Result<> detach_dmg(std::string mount_point) {
  qmz_common::Result<> result;
  auto detached = port::detach_disk_image(mount_point);
  if (!detached)
    result = fail(fmt::format("Failed to detach DMG mount {}: {}", mount_point, detached.error().message()));
  else if (!detached->success())
    result = fail(fmt::format("Failed to detach DMG mount {}: {}", mount_point, detached->to_string()));
  if (!result) LOG_WARN(kLog, "{}", result.error().message());
  // Runs after a failed detach too. A removal failure is only logged, so the result still speaks
  // of the detach alone.
  remove_dmg_mount_dir(mount_point);
  return result;
}

void remove_dmg_mount_dir(const std::string& path) {
  // The outer directory cannot go while the mount point is in it, so a second attempt would only
  // add a warning.
  if (!remove_private_dir(path)) return;
  // The private directory above a mount point that mount_dmg made.
  const std::filesystem::path point(path);
  const auto parent = point.parent_path();
  // "/tmp/.vantorelmount-ab12cd/volume" passes both tests and loses its parent as well. For
  // "/tmp/other/volume" the parent stays.
  if (point.filename() == kVolume && parent.filename().string().starts_with(kPrivatePrefix))
    remove_private_dir(parent.string());
}

}  // namespace libvantorel::platform::macos
