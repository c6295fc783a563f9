/*
 * Prepares an update of the installed application from a disk image and leaves the replacement
 * itself to a script. The new bundle is copied from the image into a work directory, compared with
 * the installed one and with the expected version, and the current property lists are backed up
 * beside it. The script is then filled with these paths and started on its own. Active sessions
 * are asked for again between the steps, because one may begin while files are copied. Success
 * means that the script was started, not that the update is done, and the work directory must stay
 * for it.
 */
#include "src/platform/macos/root_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "libs/port/command/command.h"
#include "libs/port/fd/fd.h"
#include "libs/qmz_common/src/config/app_name.h"
#include "libs/qmz_common/src/helpers/utf8.h"
#include "libs/qmz_common/src/log/log.h"
#include "src/platform/macos/update_bundle.h"
#include "src/platform/macos/verified_dmg/verified_dmg.h"
#include "src/updater/active_sessions.h"
#include "src/updater/update_script.h"

namespace libvantorel::platform::macos {

namespace {

using qmz_common::Error;
using qmz_common::Result;

constexpr const char* kTarget = "libvantorel::platform::macos";

// Written out for ASCII, so the locale has no say in which names are valid.
bool ascii_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }

// A failed removal is only logged, so the caller can still return the error that ended the update.
void remove_work_dir_logged(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) LOG_WARN(kTarget, "[root-update] Failed to remove temp dir {}: {}", dir, ec.message());
}

void remove_work_dir_quietly(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// {501, 502} gives "501 502"; no users give an empty text.
std::string joined_uids(const std::vector<std::uint32_t>& uids) {
  std::string text;
  for (auto uid : uids) {
    if (!text.empty()) text += ' ';
    text += std::to_string(uid);
  }
  return text;
}

std::string_view trimmed(std::string_view text) {
  // A plain comparison also works for bytes above 127, which isspace must not be given as negative
  // chars.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

Result<std::string> make_work_dir() {
  auto made = port::run_captured({"/usr/bin/mktemp", "-d", "/tmp/.vantorelupdate-root-XXXXXX"});
  if (!made) return std::unexpected(made.error());
  if (!qmz_common::is_valid_utf8(made->out))
    return fail("[root-update] mktemp output error: invalid utf-8 sequence");
  // mktemp ends its output with a newline, which would otherwise become part of every path built
  // from `dir`.
  std::string dir(trimmed(made->out));
  if (dir.empty()) return fail("[root-update] Failed to create temp directory");
  // Set explicitly, so that only the owner can enter the directory whatever the umask was.
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(Error::from_errno(errno, dir));
  return dir;
}

// Nothing (of any kind, a dangling link included) may stand at a recovery path.
Result<> recovery_path_free(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0)
    return fail(fmt::format("[root-update] stale application recovery path requires inspection: {}", path));
  // Only ENOENT shows that the path is free; any other error leaves the question open and stops
  // the update.
  if (errno != ENOENT) return std::unexpected(Error::from_errno(errno, path));
  return {};
}

Result<> write_new_file(const std::string& path, std::string_view text) {
  // O_EXCL makes the open fail if anything has this name already, a link included, so nothing
  // existing is overwritten.
  port::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(Error::from_errno(errno, path));
  while (!text.empty()) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 counts as a failure, since repeating it could go on forever.
    if (n <= 0) return std::unexpected(n < 0 ? Error::from_errno(errno, path) : Error("failed to write whole buffer"));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // close can report a write error that came late. release() gives up the descriptor first, so the
  // destructor does not close it a second time.
  if (::close(fd.release()) != 0) return std::unexpected(Error::from_errno(errno, path));
  return {};
}

}  // namespace

// The name becomes a path component and a value in the update script, so it may hold no slash,
// blank or quote. "Acme-2" and "_acme" pass; "-acme" and "Acme & Co" do not, although the property
// lists can carry the latter.
qmz_common::Result<> validate_app_name(std::string_view name) {
  if (name.empty()) return std::unexpected(qmz_common::Error("Application name must not be empty."));
  bool ok = ascii_alnum(name[0]) || name[0] == '_';
  // substr(1) needs the check for an empty name above; for a name of one character it is empty and
  // the loop does nothing.
  for (char c : name.substr(1)) ok = ok && (ascii_alnum(c) || c == '_' || c == '-');
  if (!ok) {
    return std::unexpected(qmz_common::Error(fmt::format(
        "Application name must start with {} and contain only letters, numbers, hyphens, and underscores.",
        "a letter, number, or underscore")));
  }
  return {};
}

qmz_common::Result<> install_root_update(const std::string& image, const std::string& expected_version) {
  // One validated copy of the name makes every path and value below.
  const std::string app = qmz_common::config::app_name();
  // Tested before anything is created or mounted, so a bad name leaves nothing behind.
  if (auto valid = validate_app_name(app); !valid) return std::unexpected(valid.error());
  const std::string bundle = fmt::format("/Applications/{}.app", app);

  auto made = make_work_dir();
  if (!made) return std::unexpected(made.error());
  const std::string work = *made;
  const std::string daemon_plist = fmt::format("/Library/LaunchDaemons/com.quendal.{}_service.plist", app);
  const std::string agent_plist = fmt::format("/Library/LaunchAgents/com.quendal.{}_server.plist", app);

  LOG_INFO(kTarget, "[root-update] Starting silent root update from {}", image);
  // Asked before the image is mounted, which spares the copying while somebody is connected.
  if (!updater::has_no_active_connections_blocking())
    return fail("[root-update] Active session detected, deferring update.");

  struct stat work_st {};
  if (::stat(work.c_str(), &work_st) != 0)
    return fail(fmt::format("[root-update] Temp directory does not exist: {}", work));
  std::error_code ec;

  auto mount = mount_dmg(image);
  if (!mount) return std::unexpected(mount.error());
  // The image must hold the bundle under the installed application's name: for "Acme" that is
  // "Acme.app" at its top level.
  const std::string source = *mount + "/" + app + ".app";
  const std::string extracted = work + "/" + app + ".app";
  // The outcome is kept in a variable so that the image is detached after a failed copy as well,
  // before the error is returned.
  Result<> copied = [&]() -> Result<> {
    auto status = port::run_captured(port::tree_copy_command(source, extracted));
    if (!status) return std::unexpected(status.error());
    // A command that ran can still have failed, so its exit status is tested apart from the error
    // of running it.
    if (!status->status.success())
      return fail(fmt::format("Failed to copy application from {} to {}: {}", source, extracted,
                              status->status.to_string()));
    if (!std::filesystem::exists(extracted, ec))
      return fail(fmt::format("Copy operation failed - destination not found at {}", extracted));
    return {};
  }();
  // A failed detach is logged there; the copy is out of the image either way.
  (void)detach_dmg(*mount);
  if (!copied) return copied;
  LOG_INFO(kTarget, "[root-update] DMG extracted to {}", work);

  // The copied tree is checked before any value is read from it.
  if (auto tree = check_bundle_tree(extracted); !tree) return tree;
  auto installed_id = read_bundle_plist_value(bundle, "CFBundleIdentifier");
  if (!installed_id) return std::unexpected(installed_id.error());
  auto staged_id = read_bundle_plist_value(extracted, "CFBundleIdentifier");
  if (!staged_id) return std::unexpected(staged_id.error());
  // The same file name is not enough: the new bundle must carry the identifier of the one it is to
  // replace.
  if (*installed_id != *staged_id) return fail("[root-update] candidate bundle identifier mismatch");

  auto version = read_staged_bundle_version(extracted + "/Contents/Info.plist");
  if (!version) {
    remove_work_dir_logged(work);
    return std::unexpected(version.error());
  }
  // The texts must be equal, not just the same version by value: "1.2" does not match "1.2.0".
  if (*version != expected_version) {
    remove_work_dir_logged(work);
    return fail(fmt::format("[root-update] staged bundle version mismatch: expected {}, found {}",
                            updater::debug_quoted(expected_version), updater::debug_quoted(*version)));
  }

  // For "Acme" these are "/Applications/Acme.app.bak" and "/Applications/Acme.app.failed-update".
  // Whatever stands there is left untouched and ends the update.
  for (const std::string& recovery : {bundle + ".bak", bundle + ".failed-update"}) {
    if (auto free = recovery_path_free(recovery); !free) {
      remove_work_dir_quietly(work);
      return free;
    }
  }

  const std::string daemon_backup = work + "/daemon_plist.bak";
  const std::string agent_backup = work + "/agent_plist.bak";
  // Both lists must be copied before the script can start, because it is given the paths of these
  // backups.
  if (auto backed = copy_plist_file(daemon_plist, daemon_backup); !backed) return backed;
  if (auto backed = copy_plist_file(agent_plist, agent_backup); !backed) return backed;

  const std::string staged_service = extracted + "/Contents/MacOS/service";
  // With `ec` a failed lookup does not throw; it counts as a missing file.
  if (!std::filesystem::is_regular_file(staged_service, ec))
    return fail(fmt::format("[root-update] staged service binary is missing: {}", staged_service));

  if (!updater::has_no_active_connections_blocking()) {
    remove_work_dir_quietly(work);
    return fail("[root-update] Active session detected after extraction, deferring update.");
  }
  // The pause gives a session that is just starting time to show up in the next check.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  if (!updater::has_no_active_connections_blocking())
    return fail("[root-update] active session started before update launch");

  // Kept for the comparison just before the launch, as the script gets this list and would not
  // learn of a later login.
  const auto users = updater::gui_user_uids();
  updater::UpdateScriptValues values{
      .agent_plist = agent_plist,
      .gui_uids = joined_uids(users),
      .agent_label = fmt::format("com.quendal.{}_server", app),
      .app = app,
      .daemon_label = fmt::format("com.quendal.{}_service", app),
      .daemon_plist = daemon_plist,
      .work_dir = work,
      .bundle = bundle,
      .daemon_plist_backup = daemon_backup,
      .agent_plist_backup = agent_backup,
      .extracted_bundle = extracted,
  };
  auto text = updater::update_script_text(values);
  if (!text) return std::unexpected(text.error());
  // The script lies in the work directory, next to the bundle and the backups it is told about.
  const std::string script = work + "/vantorel_update.sh";
  if (auto written = write_new_file(script, *text); !written) return written;

  auto chmod = port::run_captured({"/bin/chmod", "+x", script});
  if (!chmod) return std::unexpected(chmod.error());
  if (!chmod->status.success())
    return fail(fmt::format("[root-update] failed to make update script executable: {}", chmod->status.to_string()));

  // The vectors are compared element by element, so a login, a logout or a different order ends
  // the update: {501} against {501, 502} is a change.
  if (updater::gui_user_uids() != users) return fail("[root-update] GUI session set changed before update launch");
  // Asked once more after the script has been written, which keeps the time between the last
  // answer and the launch short.
  if (!updater::has_no_active_connections_blocking())
    return fail("[root-update] active session started before update launch");

  // The script is not waited for: an error here means that it could not be started, and how it
  // ends is not seen in this function.
  if (auto started = port::spawn_detached({"/bin/bash", script}); !started) return started;
  LOG_INFO(kTarget, "[root-update] Update script launched.");
  return {};
}

}  // namespace libvantorel::platform::macos
