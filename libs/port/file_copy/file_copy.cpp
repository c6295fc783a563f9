/*
 * Copies data first and metadata after it, working on open descriptors so that the checks, the
 * data and the attributes concern the same file. A failure part way leaves the destination as it
 * is then.
 */
#include "libs/port/file_copy/file_copy.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "libs/port/fd/fd.h"

namespace port {

namespace {

using qmz_common::fail_errno;

qmz_common::Result<> copy_data(int from, int to, const std::string& destination) {
  // A successful clone supplies all the data; any failure of it falls back to reading and writing.
  if (::ioctl(to, FICLONE, from) == 0) return {};
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_errno(errno, "read");
    if (n == 0) return {};
    // write() may take less than asked: of 65536 bytes it may accept 40000, and the next round
    // sends the other 25536.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      // A result of 0 sets no errno, so it is reported as EIO instead of being retried without
      // end.
      if (w <= 0) return fail_errno(w < 0 ? errno : EIO, "write " + destination);
      done += w;
    }
  }
}

}  // namespace

qmz_common::Result<> copy_file_with_metadata(const std::string& source, const std::string& destination) {
  UniqueFd from(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!from) return fail_errno(errno, "open " + source);
  struct stat st {};
  if (::fstat(from.get(), &st) != 0) return fail_errno(errno, "stat " + source);
  if (!S_ISREG(st.st_mode)) return fail_errno(EINVAL, source);
  const mode_t perms = st.st_mode & 07777;
  UniqueFd to(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perms));
  if (!to) return fail_errno(errno, "open " + destination);
  if (auto copied = copy_data(from.get(), to.get(), destination); !copied) return copied;
  // Owner first: a change of owner clears set-id bits that the mode then restores.
  if (::fchown(to.get(), st.st_uid, st.st_gid) != 0 && errno != EPERM)
    return fail_errno(errno, "chown " + destination);
  // The mode given to open() is cut by the umask and ignored for an existing file, so it is set
  // again here.
  if (::fchmod(to.get(), perms) != 0) return fail_errno(errno, "chmod " + destination);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  // Times come last because writing the data changes the modification time.
  if (::futimens(to.get(), times) != 0) return fail_errno(errno, "set times of " + destination);
  return {};
}

}  // namespace port
