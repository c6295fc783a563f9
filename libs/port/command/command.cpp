#include "libs/port/command/command.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "libs/port/fd/fd.h"

extern char** environ;

namespace port {

namespace {

using qmz_common::Error;

std::vector<char*> argv_pointers(const std::vector<std::string>& argv) {
  std::vector<char*> p;
  for (const auto& a : argv) p.push_back(const_cast<char*>(a.c_str()));
  p.push_back(nullptr);
  return p;
}

ExitStatus decode(int wstatus) {
  if (WIFEXITED(wstatus)) return {true, WEXITSTATUS(wstatus)};
  return {false, WTERMSIG(wstatus)};
}

struct FileActions {
  posix_spawn_file_actions_t a;
  FileActions() { posix_spawn_file_actions_init(&a); }
  ~FileActions() { posix_spawn_file_actions_destroy(&a); }
};

Result<pid_t> spawn(const std::vector<std::string>& argv, FileActions& actions) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/')
    return std::unexpected(Error(qmz_common::ErrorKind::InvalidInput,
                                 "a program is run by its absolute path"));
  auto args = argv_pointers(argv);
  pid_t pid = 0;
  if (const int err = ::posix_spawn(&pid, argv[0].c_str(), &actions.a, nullptr, args.data(), environ); err != 0)
    return std::unexpected(Error::from_errno(err, argv[0]));
  return pid;
}

}  // namespace

std::string ExitStatus::to_string() const {
  return exited ? "exit status: " + std::to_string(code) : "signal: " + std::to_string(code);
}

Result<ExitStatus> wait_for_child(pid_t pid) {
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return std::unexpected(Error::last_os_error());
  }
  return decode(wstatus);
}

Result<ExitStatus> run_inherited(const std::vector<std::string>& argv) {
  FileActions actions;
  auto pid = spawn(argv, actions);
  if (!pid) return std::unexpected(pid.error());
  return wait_for_child(*pid);
}

Result<CommandOutput> run_captured(const std::vector<std::string>& argv) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(Error::last_os_error());
  UniqueFd out_r(out[0]), out_w(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return std::unexpected(Error::last_os_error());
  UniqueFd err_r(err[0]), err_w(err[1]);

  FileActions actions;
  posix_spawn_file_actions_addopen(&actions.a, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.a, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&actions.a, err_w.get(), 2);
  auto pid = spawn(argv, actions);
  if (!pid) return std::unexpected(pid.error());
  out_w.reset();
  err_w.reset();

  CommandOutput result;
  pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;  // the child is still reaped below
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  auto status = wait_for_child(*pid);
  if (!status) return std::unexpected(status.error());
  result.status = *status;
  return result;
}

}  // namespace port
