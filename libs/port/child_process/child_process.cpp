/*
 * Starts a program, then waits for it and kills it through a pidfd instead of its pid. spawn hands
 * both to a ChildProcess, and both kinds of wait go through wait_with. The first wait that sees
 * the end stores the status, which answers later waits and turns kill into a no-op.
 */
#include "libs/port/child_process/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

extern char** environ;

namespace port {

std::string ExitStatus::text() const {
  if (exited) return fmt::format("exit status: {}", code);
  // Null for a number without an abbreviation, in which case only the number is shown.
  const char* name = ::sigabbrev_np(signal);
  std::string text = name != nullptr ? fmt::format("signal: {} (SIG{})", signal, name)
                                     : fmt::format("signal: {}", signal);
  if (core_dumped) text += " (core dumped)";
  return text;
}

Result<ChildProcess> ChildProcess::spawn(const std::filesystem::path& program,
                                         const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string arg0 = program.string();
  argv.push_back(arg0.data());
  // posix_spawn wants mutable char pointers, so they point into this copy, which must live until
  // the call returns.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, arg0.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return qmz_common::fail_errno(rc, "posix_spawn");
  // The child cannot be reaped before we wait, so the pid still names it here.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    // Saved first, because kill and waitpid may overwrite errno.
    const int e = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return qmz_common::fail_errno(e, "pidfd_open");
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return ChildProcess(pid, fd);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), pidfd_(other.pidfd_), status_(other.status_) {
  // Leaves the source without a descriptor, so only one destructor closes it.
  other.pidfd_ = -1;
}

ChildProcess::~ChildProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

Result<std::optional<ExitStatus>> ChildProcess::wait_with(int options) {
  // The child is reaped once only; another waitid would fail.
  if (status_) return status_;
  siginfo_t info{};
  while (true) {
    info = {};
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | options) == 0) break;
    if (errno != EINTR) return qmz_common::fail_errno(errno, "waitid");
  }
  // With WNOHANG, waitid also succeeds when nothing has ended, and si_pid is then 0.
  if (info.si_pid == 0) return std::optional<ExitStatus>();  // still running
  ExitStatus s;
  s.exited = info.si_code == CLD_EXITED;
  if (s.exited)
    s.code = info.si_status;
  else {
    s.signal = info.si_status;
    s.core_dumped = info.si_code == CLD_DUMPED;
  }
  status_ = s;
  return status_;
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() { return wait_with(WNOHANG); }

Result<ExitStatus> ChildProcess::wait() {
  auto r = wait_with(0);
  if (!r) return std::unexpected(r.error());
  // Without WNOHANG a successful wait_with holds a status, so the inner optional is set.
  return **r;
}

Result<void> ChildProcess::kill() {
  if (status_) return {};  // reaped: the pid may be another process's by now
  if (::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0)
    return qmz_common::fail_errno(errno, "pidfd_send_signal");
  return {};
}

}  // namespace port
