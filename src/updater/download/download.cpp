/*
 * Brings an update image to a cache path in stages, each of which can end the call with an error.
 * What already occupies the destination is settled first, and a file that passes the checks there
 * ends the work before a request is sent. Otherwise the response body is streamed into a temporary
 * file in the destination's directory, hashed through the descriptor it was written with, and
 * moved into place by a rename. The digest check serves both the cached and the fresh file, and
 * the guarded removal runs once before the request and again just before the rename.
 */
#include "src/updater/download/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <random>

#include "libs/port/fd/fd.h"
#include "libs/port/fs/fs.h"
#include "libs/qmz_common/src/helpers/utf8.h"
#include "libs/qmz_common/src/log/log.h"
#include "libs/qmz_common/src/log/outside_text.h"
#include "src/update_hash/update_hash.h"

namespace libvantorel::updater {

namespace {

constexpr const char* kTarget = "libvantorel::updater::download";
// Only a name clash uses up an attempt; any other error from the open ends the search at once.
constexpr int kTemporaryFileAttempts = 16;

using qmz_common::Error;
using qmz_common::fail;
using qmz_common::log::escaped;

// What is at a path, the path itself when it is a link; none when nothing is there.
Result<std::optional<struct stat>> status_nofollow(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return st;
  // ENOENT also stands for a missing parent directory, so such a destination counts as empty here
  // and the failure shows later, when the temporary file is created.
  if (errno == ENOENT) return std::nullopt;
  return qmz_common::fail_errno(errno, fmt::format("examine {}", path.string()));
}

std::uint64_t next_random() {
  // One generator per thread needs no lock. Two draws from the device fill the 64-bit seed, one
  // shifted into the high half and one left in the low half.
  thread_local std::mt19937_64 generator{[] {
    std::random_device device;
    return (std::uint64_t{device()} << 32) | device();
  }()};
  return generator();
}

struct TemporaryFile {
  std::filesystem::path path;
  // Closing the descriptor leaves the file on disk, so `path` is needed until the file is renamed
  // or unlinked.
  port::UniqueFd fd;
};

// ".NAME.PID.RANDOM.download" in `dir`, created exclusively; a name that exists
// already is drawn again.
Result<TemporaryFile> create_temporary_file(const std::filesystem::path& dir,
                                            const std::filesystem::path& name) {
  // The name is just a label inside the temporary name, so losing odd bytes does no harm; the
  // rename at the end uses the untouched destination path.
  const std::string base = qmz_common::utf8_lossy(name.native());
  for (int attempt = 0; attempt < kTemporaryFileAttempts; ++attempt) {
    std::filesystem::path path =
        dir / fmt::format(".{}.{}.{}.download", base, ::getpid(), next_random());
    // O_EXCL makes the open fail when anything, even a dangling link, has the name, so no existing
    // file is written to. O_RDWR is needed because the same descriptor is read back for the hash.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return TemporaryFile{std::move(path), port::UniqueFd(fd)};
    if (errno == EEXIST) continue;
    return qmz_common::fail_errno(errno, fmt::format("create {}", path.string()));
  }
  return fail(qmz_common::ErrorKind::AlreadyExists, "Failed to create temporary update file");
}

Result<> write_all(int fd, std::span<const std::uint8_t> bytes) {
  // A write may take fewer bytes than it was offered: of 5000 bytes with 4096 taken, the next
  // round offers the remaining 904.
  while (!bytes.empty()) {
    auto n = port::write_some(fd, bytes);
    if (!n) return std::unexpected(n.error());
    // Without this check a descriptor that accepts nothing would keep the loop running for ever.
    if (*n == 0) return fail(qmz_common::ErrorKind::WriteZero, "failed to write whole buffer");
    bytes = bytes.subspan(*n);
  }
  return {};
}

// Copies at most `limit` bytes of the body into `fd`; how many came.
Result<std::uint64_t> copy_body(const UpdateBodyReader& body, int fd, std::uint64_t limit) {
  std::array<std::uint8_t, update_hash::kReadBufferSize> buf;
  return read_body(body, limit, buf, [fd](std::span<const std::uint8_t> chunk) {
    return write_all(fd, chunk);
  });
}

// The cached file at `dest` (a regular file of the expected size), checked.
Result<> verify_cached_file(const std::filesystem::path& dest, std::string_view sha256) {
  auto fd = port::open_for_reading_nofollow(dest.string());
  if (!fd) return std::unexpected(fd.error());
  return verify_file_sha256(fd->get(), dest, sha256);
}

// Step one: what is at the destination already. True when it is the verified file.
Result<bool> settle_destination(const std::filesystem::path& dest, std::uint64_t size,
                                std::string_view sha256) {
  auto st = status_nofollow(dest);
  if (!st) return std::unexpected(st.error());
  if (!*st) return false;
  const auto mode = (*st)->st_mode;
  if (S_ISREG(mode)) {
    const auto actual = static_cast<std::uint64_t>((*st)->st_size);
    // The size is compared first because it costs nothing, while the digest needs a read of the
    // whole file.
    if (actual == size) {
      // An error of any kind counts as not verified here, a failed open or a malformed expected
      // digest as much as a mismatch; it is logged and the file is removed below.
      auto ok = verify_cached_file(dest, sha256);
      if (ok) return true;
      LOG_WARN(kTarget, "Removing cached update file with invalid SHA256: {}",
               escaped(ok.error().message()));
    } else {
      LOG_WARN(kTarget, "Removing cached update file with size mismatch for {}: expected {}, got {}",
               escaped(dest.string()), size, actual);
    }
  } else if (S_ISLNK(mode)) {
    LOG_WARN(kTarget, "Removing cached update symlink: {}", escaped(dest.string()));
  } else {
    return fail(qmz_common::ErrorKind::InvalidInput,
                fmt::format("Refusing to use update cache path that is not a regular file: {}",
                            dest.string()));
  }
  // Regular files that failed a check and links both arrive here. Once the path is free, false
  // tells the caller to download.
  if (auto r = remove_update_cache_file(dest); !r) return std::unexpected(r.error());
  return false;
}

}  // namespace

Result<> download_update_file_from(const UpdateGet& get, std::string_view url,
                                   const std::filesystem::path& dest, std::uint64_t size,
                                   std::string_view sha256) {
  auto cached = settle_destination(dest, size, sha256);
  if (!cached) return std::unexpected(cached.error());
  if (*cached) return {};

  auto response = get(url);
  if (!response) return std::unexpected(response.error());
  // The status is checked before any file is made, so the text of an error page does not reach the
  // disk.
  if (!response->success())
    return fail(fmt::format("Failed to download the new version file: {}", response->status_text));

  // A path such as "dir/" has an empty file name and "dir/.." has "..", and neither can be the
  // target of the rename.
  const std::filesystem::path name = dest.filename();
  if (dest.empty() || dest == dest.root_path())
    return fail(fmt::format("Update file has no parent directory: {}", dest.string()));
  if (name.empty() || name == "." || name == "..")
    return fail(fmt::format("Update file has no file name: {}", dest.string()));
  std::filesystem::path dir = dest.parent_path();
  // A bare "a.dmg" has an empty parent path, which means the current directory. Keeping the
  // temporary file in the destination's own directory lets the rename replace it in one step,
  // without a copy across file systems.
  if (dir.empty()) dir = ".";

  auto tmp = create_temporary_file(dir, name);
  if (!tmp) return std::unexpected(tmp.error());
  // From here on every failure takes the temporary file away again.
  auto failed = [&](Error e) {
    tmp->fd.reset();
    remove_update_file(tmp->path);
    return std::unexpected(std::move(e));
  };

  // One byte beyond the expected size is enough to notice a body that is too long: for size 24593
  // at most 24594 bytes are taken, and 24594 differs from 24593. At UINT64_MAX the addition would
  // wrap to 0, so the size itself is the limit.
  const std::uint64_t limit = size == UINT64_MAX ? size : size + 1;
  auto received = copy_body(response->body, tmp->fd.get(), limit);
  if (!received) return failed(received.error());
  if (*received != size)
    return failed(Error(fmt::format("Update artifact size mismatch for {}: expected {}, got {}",
                                    tmp->path.string(), size, *received)));
  if (auto ok = verify_file_sha256(tmp->fd.get(), tmp->path, sha256); !ok) return failed(ok.error());
  tmp->fd.reset();
  // Something may have appeared at the destination while the body arrived, so it is examined
  // again; a directory there is refused with a clear message before the rename is tried.
  if (auto r = remove_update_cache_file(dest); !r) return failed(r.error());
  if (::rename(tmp->path.c_str(), dest.c_str()) != 0)
    return failed(Error::from_errno(
        errno, fmt::format("rename {} to {}", tmp->path.string(), dest.string())));
  return {};
}

Result<> download_update_file(std::string_view url, const std::filesystem::path& dest, std::uint64_t size,
                              std::string_view sha256) {
  // Binds the expected size, so that the two-argument client call fits the one-argument shape of
  // UpdateGet.
  const UpdateGet get = [size](std::string_view image_url) { return strict_image_get(image_url, size); };
  return download_update_file_from(get, url, dest, size, sha256);
}

Result<> verify_file_sha256(int fd, const std::filesystem::path& path, std::string_view expected) {
  using Kind = update_hash::Sha256Outcome::Kind;
  auto outcome = update_hash::sha256_file(fd, expected);
  if (!outcome) return std::unexpected(outcome.error());
  switch (outcome->kind) {
    case Kind::Match: return {};
    case Kind::Malformed:
      return fail(qmz_common::ErrorKind::InvalidInput,
                  fmt::format("Expected update file SHA256 is malformed for {}", path.string()));
    case Kind::Mismatch:
      // Leaves the switch for the mismatch error below, which uses another error kind than a
      // malformed expectation, so callers can tell bad input from bad data.
      break;
  }
  return fail(qmz_common::ErrorKind::InvalidData,
              fmt::format("SHA256 mismatch for {}: expected {}, got {}", path.string(),
                          outcome->expected, outcome->actual));
}

Result<> remove_update_cache_file(const std::filesystem::path& path) {
  auto st = status_nofollow(path);
  if (!st) return std::unexpected(st.error());
  if (!*st) return {};
  // The type has to be checked before the unlink, which would also take away a socket or a device
  // node.
  if (!S_ISREG((*st)->st_mode) && !S_ISLNK((*st)->st_mode))
    return fail(qmz_common::ErrorKind::InvalidInput,
                fmt::format("Refusing to remove update cache path that is not a file: {}",
                            path.string()));
  if (::unlink(path.c_str()) != 0)
    return qmz_common::fail_errno(errno, fmt::format("remove {}", path.string()));
  return {};
}

// Returns nothing because it runs during clean-up, where the error that led there is the one worth
// reporting.
void remove_update_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  const Error e = Error::from_errno(errno);
  LOG_WARN(kTarget, "Failed to remove update file {}: {}", escaped(path.string()), e.message());
}

}  // namespace libvantorel::updater
