/*
 * Runs the root updater's schedule: a first wait, then passes without end, each followed by a wait
 * that depends on its outcome. auto_update_pass checks for active sessions, takes the lock file
 * and hands over to locked_pass, which goes from settings and metadata through download to
 * installation. Outside actions such as sleeping, downloading and installing go through the
 * functions in AutoUpdateSteps, while the lock, the failure marker and the stale directories are
 * handled here with system calls. The flock on the lock file keeps two processes from updating at
 * once.
 */
#include "src/updater/auto_update.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "libs/port/fd/fd.h"
#include "libs/port/thread/thread.h"
#include "libs/qmz_common/src/helpers/utf8.h"
#include "libs/qmz_common/src/log/log.h"

namespace libvantorel::updater {

namespace {

using qmz_common::Error;
using qmz_common::Result;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

constexpr std::string_view kTarget = "libvantorel::updater";
constexpr std::string_view kRootTempPrefix = ".vantorelupdate-root-";
// Has to match the template given to mktemp in make_download_dir, or the sweep would no longer
// recognise abandoned downloads.
constexpr std::string_view kDownloadTempPrefix = ".vantoreldownload-";
constexpr std::size_t kThreadStack = 2 * 1024 * 1024;

std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }

system_clock::time_point modification_time(const struct stat& st) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

std::string_view trimmed(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// The open, checked and locked lock file; closing it releases the lock.
Result<port::UniqueFd> take_update_lock(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. The checks
  // that follow use the descriptor, so they concern the very file that gets locked.
  port::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(Error::from_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error::from_errno(errno));
  // A file created just above belongs to the effective user, so a process that is not root fails
  // here even on a fresh path.
  if (!S_ISREG(st.st_mode) || st.st_uid != 0)
    return fail("[root-update] update lock is not a root-owned regular file");
  int changed;
  do {
    changed = ::fchmod(fd.get(), 0600);
  } while (changed != 0 && errno == EINTR);
  if (changed != 0) return std::unexpected(Error::from_errno(errno));
  // LOCK_NB means a second updater does not queue behind the first: it gets EWOULDBLOCK and its
  // pass ends as an error. Early returns close the descriptor through UniqueFd.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail("[root-update] another update is already running");
    return std::unexpected(Error::from_errno(errno));
  }
  return fd;
}

// A failure is logged and not returned, so the outcome of the pass stands. What remains can be
// picked up by sweep_stale_temp_dirs in a later pass.
void remove_download_dir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) LOG_WARN(kTarget, "[root-update] Failed to remove temp dir {}: {}", dir, ec.message());
}

Result<std::string> make_download_dir(const AutoUpdateSteps& steps) {
  auto made = steps.run_command({"/usr/bin/mktemp", "-d", steps.temp_dir + "/.vantoreldownload-XXXXXX"});
  if (!made) return std::unexpected(made.error());
  if (!made->status.success()) {
    return fail(fmt::format("[root-update] Failed to create private download directory: {}",
                            trimmed(qmz_common::utf8_lossy(made->err))));
  }
  if (!qmz_common::is_valid_utf8(made->out)) return fail("[root-update] mktemp output error: invalid utf-8 sequence");
  // mktemp ends the path with a newline, which would otherwise become part of the directory name.
  std::string dir(trimmed(made->out));
  if (dir.empty()) return fail("[root-update] mktemp returned an empty download directory");
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(Error::from_errno(errno));
  return dir;
}

// What a pass that took the lock ends with; the lock is the caller's to close.
PassResult locked_pass(const AutoUpdateSteps& steps) {
  auto error = [](std::string message) { return PassResult{PassOutcome::Error, std::move(message)}; };
  // The two local conditions come first, so a disabled or custom client neither sweeps the
  // temporary directory nor asks for an update.
  if (steps.option("allow-auto-update") != "Y") {
    LOG_INFO(kTarget, "[root-update] Auto update is disabled, skipping.");
    return {PassOutcome::Nothing, {}};
  }
  if (steps.app_name() != STOCK_APP_NAME) {
    LOG_INFO(kTarget, "[root-update] Custom client detected, skipping stock update.");
    return {PassOutcome::Nothing, {}};
  }
  sweep_stale_temp_dirs(steps);
  if (auto checked = steps.check_software_update(); !checked)
    return error(fmt::format("[root-update] Failed to check for software update: {}", checked.error().message()));
  const std::string release_url = steps.software_update_url();
  if (release_url.empty()) {
    LOG_INFO(kTarget, "[root-update] No update available.");
    return {PassOutcome::Nothing, {}};
  }
  auto update = steps.fetch_metadata(release_url, update_artifact_selector());
  if (!update) return error(update.error().message());
  LOG_INFO(kTarget, "[root-update] New version: {}, downloading from {}", update->version, update->url);
  // Checked before the download directory exists, so a refusal has nothing to clean up. From the
  // next step on, every exit has to remove the directory.
  if (!steps.url_allowed(update->url))
    return error(fmt::format("[root-update] URL failed allowlist check: {}", update->url));
  auto dir = make_download_dir(steps);
  if (!dir) return error(dir.error().message());

  const std::string dest = (std::filesystem::path(*dir) / update->file_name).string();
  if (auto downloaded = steps.download(update->url, dest, update->size, update->sha256); !downloaded) {
    remove_download_dir(*dir);
    return error(downloaded.error().message());
  }
  LOG_INFO(kTarget, "[root-update] Downloaded and verified at {}", dest);
  // The check in auto_update_pass may be long past once a download ends, so sessions are asked
  // again. A session found here gives Error and not Busy, and the next wait is kErrorRetry.
  if (!steps.sessions_idle()) {
    remove_download_dir(*dir);
    return error("[root-update] Active session started during download, deferring update.");
  }
  // The result is kept and examined after the removal, so the directory goes away whether or not
  // the installation succeeded.
  auto installed = steps.install(dest, update->version);
  // The installer has copied what it needs into its own directory by now.
  remove_download_dir(*dir);
  if (!installed) return error(installed.error().message());
  return {PassOutcome::Launched, {}};
}

}  // namespace

UpdateSelector update_artifact_selector() { return {"macos", "aarch64", "dmg"}; }

// Splits the duration for nanosleep: 1.5 s becomes 1 second and 500000000 nanoseconds. Zero and
// negative durations return at once.
void sleep_whole(nanoseconds duration) noexcept {
  if (duration <= nanoseconds::zero()) return;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(duration);
  struct timespec left {
    static_cast<time_t>(secs.count()), static_cast<long>((duration - secs).count())
  };
  // An interrupted nanosleep writes the unslept time back, so the retry continues with the
  // remainder and signals do not lengthen the sleep.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// The result stays between zero and kFailureBackoff. A marker a quarter of the backoff old leaves
// three quarters to wait; one dated in the future, as after the clock was set back, costs the full
// backoff.
nanoseconds remaining_backoff(system_clock::time_point changed, system_clock::time_point now) noexcept {
  if (changed > now) return kFailureBackoff;
  const nanoseconds age = std::chrono::duration_cast<nanoseconds>(now - changed);
  if (age <= kFailureBackoff) return kFailureBackoff - age;
  return nanoseconds::zero();
}

void auto_update_start(const AutoUpdateSteps& steps) {
  LOG_INFO(kTarget, "[root-update] Auto-update scheduler thread started.");
  steps.sleep(kFirstWait);
  struct stat st {};
  // Without a marker that can be examined there is no earlier failure to wait out, and the first
  // pass may begin.
  if (::stat(steps.failure_marker.c_str(), &st) != 0) return;
  const nanoseconds left = remaining_backoff(modification_time(st), steps.now());
  if (left > nanoseconds::zero()) {
    LOG_INFO(kTarget, "[root-update] Previous update failed; retrying in {} seconds.",
             std::chrono::duration_cast<std::chrono::seconds>(left).count());
    steps.sleep(left);
  }
  // The marker goes only after the wait, so a restart in the middle of the backoff finds it again
  // and waits for the rest. ENOENT means it vanished meanwhile, which is just as good.
  if (::unlink(steps.failure_marker.c_str()) == 0) {
    LOG_INFO(kTarget, "[root-update] Previous update retry interval elapsed.");
  } else if (errno != ENOENT) {
    LOG_WARN(kTarget, "[root-update] Failed to clear failure marker: {}", Error::from_errno(errno).message());
  }
}

void sweep_stale_temp_dirs(const AutoUpdateSteps& steps) {
  DIR* dir = ::opendir(steps.temp_dir.c_str());
  if (dir == nullptr) return;
  const auto now = steps.now();
  for (errno = 0; const dirent* entry = ::readdir(dir); errno = 0) {
    const std::string name = qmz_common::utf8_lossy(entry->d_name);
    if (name == "." || name == "..") continue;
    if (!name.starts_with(kRootTempPrefix) && !name.starts_with(kDownloadTempPrefix)) continue;
    const std::string path = steps.temp_dir + "/" + name;
    struct stat st {};
    // lstat describes a symbolic link itself and not its target, so a link with a matching name
    // fails the directory test below.
    if (::lstat(path.c_str(), &st) != 0) continue;
    const auto changed = modification_time(st);
    // The future case is tested separately: such an entry has no meaningful age and is left alone.
    if (changed > now || now - changed < kStaleAge) continue;
    // The comparison covers the file type and the whole mode: a directory with 0755, or with 0700
    // plus a sticky bit, is kept. Those from make_download_dir have exactly 0700.
    if (st.st_mode != (S_IFDIR | 0700) || st.st_uid != 0) continue;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) LOG_WARN(kTarget, "[root-update] Failed to remove stale temp dir {}: {}", path, ec.message());
  }
  ::closedir(dir);
}

PassResult auto_update_pass(const AutoUpdateSteps& steps) {
  LOG_INFO(kTarget, "[root-update] Running scheduled update check...");
  PassResult result;
  // Asked before the lock is taken, so a busy pass leaves the lock file untouched.
  if (!steps.sessions_idle()) {
    LOG_INFO(kTarget, "[root-update] Active session in progress, retrying in 10 min.");
    return {PassOutcome::Busy, {}};
  }
  if (auto lock = take_update_lock(steps.lock_path); !lock) {
    result = {PassOutcome::Error, lock.error().message()};
  } else {
    result = locked_pass(steps);
    // Closing the descriptor ends the flock before the wait between passes, during which another
    // updater may run.
    lock->reset();
  }
  if (result.outcome == PassOutcome::Error) LOG_ERROR(kTarget, "[root-update] Update check failed: {}", result.error);
  return result;
}

std::chrono::seconds wait_after(PassOutcome outcome) noexcept {
  // There is no default, which lets the compiler point out an enumerator added without a case;
  // Error and out-of-range values reach the return below.
  switch (outcome) {
    case PassOutcome::Busy: return kBusyRetry;
    case PassOutcome::Nothing: return kIdleRetry;
    case PassOutcome::Launched: return kLaunchedRetry;
    case PassOutcome::Error: break;
  }
  return kErrorRetry;
}

std::string_view outcome_name(PassOutcome outcome) noexcept {
  switch (outcome) {
    case PassOutcome::Busy: return "busy";
    case PassOutcome::Nothing: return "nothing";
    case PassOutcome::Launched: return "launched";
    case PassOutcome::Error: break;
  }
  return "error";
}

void auto_update_loop(const AutoUpdateSteps& steps) {
  auto_update_start(steps);
  // Never returns. The failure marker is looked at only in auto_update_start; between passes the
  // outcome alone sets the wait.
  for (;;) steps.sleep(wait_after(auto_update_pass(steps).outcome));
}

void auto_update_thread() {
  // Allocated and never freed, so the detached thread can go on using the steps while static
  // objects are destroyed at process exit.
  static const auto& steps = *new AutoUpdateSteps(default_auto_update_steps());
  auto_update_loop(steps);
}

qmz_common::Result<> start_auto_update_thread() {
  // The result covers the start of the thread only; errors of later passes show up in the log.
  return port::start_detached_thread("vantorel-auto-update", kThreadStack, [] { auto_update_thread(); });
}

}  // namespace libvantorel::updater
