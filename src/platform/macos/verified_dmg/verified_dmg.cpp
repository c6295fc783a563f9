#include "src/platform/macos/verified_dmg/verified_dmg.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libs/port/command/command.h"
#include "libs/port/disk_image/disk_image.h"
#include "libs/qmz_common/src/helpers/utf8.h"
#include "libs/qmz_common/src/log/log.h"
#include "src/common/custom_client.h"

namespace libvantorel::platform::macos {

namespace {

constexpr std::string_view kLog = "libvantorel::platform::macos::verified_dmg";

using qmz_common::fail;

std::string trimmed_text(const std::string& bytes) {
  return std::string(common::trim_unicode_whitespace(qmz_common::utf8_lossy(bytes)));
}

}  // namespace

qmz_common::Result<std::string> mount_dmg(const std::string& image) {
  auto made = port::run_captured({"/usr/bin/mktemp", "-d", "/tmp/.vantorelmount-XXXXXX"});
  if (!made) return std::unexpected(made.error());
  if (!made->status.success())
    return fail(fmt::format("Failed to create a private DMG mount directory: {}", trimmed_text(made->err)));
  if (!qmz_common::is_valid_utf8(made->out))
    return fail(qmz_common::ErrorKind::InvalidData, "Invalid DMG mount directory: invalid utf-8 sequence");
  const std::string mount_dir(common::trim_unicode_whitespace(made->out));
  if (mount_dir.empty()) return fail("Failed to create a private DMG mount directory");

  auto attached = port::attach_disk_image(image, mount_dir);
  if (!attached) {
    remove_dmg_mount_dir(mount_dir);
    return std::unexpected(attached.error());
  }
  if (!attached->status.success()) {
    remove_dmg_mount_dir(mount_dir);
    return fail(fmt::format("Failed to attach DMG image at {} to {}: {}: {}", image, mount_dir,
                            attached->status.to_string(), trimmed_text(attached->err)));
  }
  return mount_dir;
}

void detach_dmg(std::string mount_dir) {
  auto detached = port::detach_disk_image(mount_dir);
  if (!detached)
    LOG_WARN(kLog, "Failed to detach DMG mount {}: {}", mount_dir, detached.error().message());
  else if (!detached->success())
    LOG_WARN(kLog, "Failed to detach DMG mount {}: {}", mount_dir, detached->to_string());
  remove_dmg_mount_dir(mount_dir);
}

void remove_dmg_mount_dir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT)
    LOG_WARN(kLog, "Failed to remove DMG mount directory {}: {}", path, std::strerror(errno));
}

}  // namespace libvantorel::platform::macos
