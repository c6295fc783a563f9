// The root auto-update scheduler: the body of the service's thread
// "vantorel-auto-update". After a first wait of 30 s and the rest of the back-off that
// a fresh failure marker asks for, it runs one pass after another for ever: when no
// remote session is active, the update lock is free, "allow-auto-update" is "Y" and
// the application is the stock product "Vantorel", it asks the version service for a
// newer release, fetches its signed metadata, downloads and verifies the image into a
// private directory and hands it to the root installer. Each pass ends with the wait
// of its outcome (busy 600 s, nothing to do 86400 s, launched or error 1800 s). Every
// wait is whole: a signal does not shorten it.
//
// Everything the pass does outside itself goes through `AutoUpdateSteps`, so the pass
// and the start-up run in tests against fakes, temporary paths and a fake clock.
// Log target "libvantorel::updater"; every line begins with "[root-update] ".
//
// Pass errors of its own: "[root-update] update lock is not a root-owned regular
// file", "[root-update] another update is already running", "[root-update] Failed to
// check for software update: {}", "[root-update] URL failed allowlist check: {}",
// "[root-update] Failed to create private download directory: {}", "[root-update]
// mktemp output error: {}", "[root-update] mktemp returned an empty download
// directory", "[root-update] Active session started during download, deferring
// update."; the other steps' errors pass through unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/port/command/command.h"
#include "libs/qmz_common/src/error/error.h"
#include "src/updater/update_metadata/update_metadata.h"

namespace libvantorel::updater {

inline constexpr std::string_view UPDATE_FAILURE_MARKER = "/var/root/.vantorelupdate_failed";
inline constexpr std::string_view UPDATE_LOCK_PATH = "/var/run/vantorel-update.lock";
inline constexpr std::string_view STOCK_APP_NAME = "Vantorel";

inline constexpr std::chrono::seconds kFirstWait{30};
inline constexpr std::chrono::seconds kFailureBackoff{1800};
inline constexpr std::chrono::seconds kBusyRetry{600};
inline constexpr std::chrono::seconds kErrorRetry{1800};
inline constexpr std::chrono::seconds kLaunchedRetry{1800};
inline constexpr std::chrono::seconds kIdleRetry{86400};
inline constexpr std::chrono::seconds kStaleAge{1800};

// The artifact an update takes: platform "macos", architecture "aarch64", format "dmg".
UpdateSelector update_artifact_selector();

// What a pass and the start-up reach outside themselves. The defaults
// (`default_auto_update_steps`) are the real operations and the fixed system paths.
struct AutoUpdateSteps {
  std::function<bool()> sessions_idle;
  std::function<qmz_common::Result<>()> check_software_update;
  // A copy of the release URL the last check found (empty: none newer).
  std::function<std::string()> software_update_url;
  std::function<UpdateResult<VerifiedUpdate>(const std::string& release_url, const UpdateSelector&)>
      fetch_metadata;
  std::function<bool(std::string_view url)> url_allowed;
  std::function<qmz_common::Result<>(const std::string& url, const std::filesystem::path& dest,
                                     std::uint64_t size, const std::string& sha256)>
      download;
  std::function<qmz_common::Result<>(const std::string& image, const std::string& version)> install;
  // Runs a program by absolute path and collects its output (the download directory's
  // "/usr/bin/mktemp").
  std::function<qmz_common::Result<port::CommandOutput>(const std::vector<std::string>& argv)> run_command;
  std::function<std::string(std::string_view key)> option;
  std::function<std::string()> app_name;
  std::function<void(std::chrono::nanoseconds)> sleep;
  std::function<std::chrono::system_clock::time_point()> now;

  std::string lock_path{UPDATE_LOCK_PATH};
  std::string failure_marker{UPDATE_FAILURE_MARKER};
  // The directory that the sweep looks at and that holds the download directories.
  std::string temp_dir = "/tmp";
};

AutoUpdateSteps default_auto_update_steps();

// Sleeps the whole duration: an interrupted sleep resumes for the time left.
void sleep_whole(std::chrono::nanoseconds duration) noexcept;

// What is left of the failure back-off for a marker last changed at `changed`: the
// full back-off for a time in the future, back-off minus age up to that age, else 0.
std::chrono::nanoseconds remaining_backoff(std::chrono::system_clock::time_point changed,
                                           std::chrono::system_clock::time_point now) noexcept;

// The start of the thread: the first wait, then the back-off of the failure marker
// and its removal. Runs once per thread start.
void auto_update_start(const AutoUpdateSteps& steps);

enum class PassOutcome { Busy, Nothing, Launched, Error };

struct PassResult {
  PassOutcome outcome = PassOutcome::Nothing;
  std::string error;  // the error's message, for Error
};

// One pass, its error line included; the lock is released when it returns.
PassResult auto_update_pass(const AutoUpdateSteps& steps);
// The wait that follows a pass of this outcome.
std::chrono::seconds wait_after(PassOutcome outcome) noexcept;
// "busy", "nothing", "launched", "error".
std::string_view outcome_name(PassOutcome outcome) noexcept;

// Removes the stale temporary directories of earlier passes and installers from
// `steps.temp_dir`: ".vantorelupdate-root-*" and ".vantoreldownload-*" that are
// root-owned directories of mode exactly 0700 last changed at least 1800 s ago.
void sweep_stale_temp_dirs(const AutoUpdateSteps& steps);

// The start-up, then passes for ever, each followed by its wait.
[[noreturn]] void auto_update_loop(const AutoUpdateSteps& steps);
// The thread body: the loop with the default steps.
[[noreturn]] void auto_update_thread();

// Starts the detached thread "vantorel-auto-update" (2 MiB stack) running
// `auto_update_thread`. Error: the system's reason the thread could not start.
qmz_common::Result<> start_auto_update_thread();

}  // namespace libvantorel::updater
