// A child process that only its starter waits for and signals: started with
// posix_spawn, held through a pidfd, so a wait or a kill can never reach another
// process that got the same pid. Environment and standard streams are inherited.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "libs/qmz_common/src/error/error.h"

namespace port {

using qmz_common::Result;

struct ExitStatus {
  bool exited = false;  // true: `code`; false: killed by `signal`
  int code = 0;
  int signal = 0;
  bool core_dumped = false;
  // "exit status: 3", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
  std::string text() const;
};

class ChildProcess {
 public:
  static Result<ChildProcess> spawn(const std::filesystem::path& program,
                                    const std::vector<std::string>& args);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();

  pid_t pid() const noexcept { return pid_; }
  // Without blocking: the status once it ended (reaped), else nothing.
  Result<std::optional<ExitStatus>> try_wait();
  // Until it ends.
  Result<ExitStatus> wait();
  Result<void> kill();  // SIGKILL

 private:
  ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  Result<std::optional<ExitStatus>> wait_with(int options);
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<ExitStatus> status_;
};

}  // namespace port
