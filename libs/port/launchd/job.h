// A launchd job as its property list describes it, for this build's stand-in of
// launchd (launchctl serve). The keys read: Label, ProgramArguments (the program by
// absolute path), WorkingDirectory, RunAtLoad, KeepAlive (true, or a dictionary whose
// SuccessfulExit decides), ThrottleInterval (launchd's default 10 s), the two output
// paths and LimitLoadToSessionType (a string or an array; absent allows every kind).
// Other keys are ignored. Errors name the file and what is wrong.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "libs/qmz_common/src/error/error.h"

namespace port::launchd {

enum class KeepAlive { No, Always, AfterSuccess, AfterFailure };

struct JobSpec {
  std::string label;
  std::vector<std::string> program_arguments;
  std::string working_directory;
  bool run_at_load = false;
  KeepAlive keep_alive = KeepAlive::No;
  int throttle_interval = 10;
  std::string stdout_path;
  std::string stderr_path;
  std::optional<std::vector<std::string>> session_types;

  // Session kinds: "System", "Aqua", "LoginWindow", "Background".
  bool allows_session(const std::string& kind) const;
  // Whether a job that ended this way is started again.
  bool restarts_after(bool exited, int code) const;
};

qmz_common::Result<JobSpec> read_job_file(const std::string& path);
qmz_common::Result<JobSpec> parse_job(const std::string& data, const std::string& path);

}  // namespace port::launchd
