/*
 * Runs programs with posix_spawn, or through a double fork when the program must outlive the
 * caller. run_inherited and run_captured share spawn and wait_for_child; the captured variant
 * drains two pipes before it reaps the child. spawn_detached reaps its intermediate child, then
 * learns of a failed exec through a close-on-exec pipe. All three refuse an empty argv and a
 * program not named by an absolute path.
 */
#include "libs/port/command/command.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "libs/port/fd/fd.h"

extern char** environ;

namespace port {

namespace {

using qmz_common::Error;

// The pointers refer to the strings in argv, which must outlive the result and stay unchanged; the
// closing null marks the end of the list.
std::vector<char*> argv_pointers(const std::vector<std::string>& argv) {
  std::vector<char*> p;
  for (const auto& a : argv) p.push_back(const_cast<char*>(a.c_str()));
  p.push_back(nullptr);
  return p;
}

// An exit with code 3 becomes {true, 3}, and death by signal 9 becomes {false, 9}.
ExitStatus decode(int wstatus) {
  if (WIFEXITED(wstatus)) return {true, WEXITSTATUS(wstatus)};
  return {false, WTERMSIG(wstatus)};
}

// Ties init and destroy to a scope, so early returns release the actions too.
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
  // The pipe ends are close-on-exec, but the copies dup2 makes at 1 and 2 are not, so just those
  // reach the program.
  posix_spawn_file_actions_adddup2(&actions.a, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&actions.a, err_w.get(), 2);
  auto pid = spawn(argv, actions);
  if (!pid) return std::unexpected(pid.error());
  // The parent's write ends must be closed, or the reads below would never see end of file.
  out_w.reset();
  err_w.reset();

  CommandOutput result;
  // Both streams are polled together: reading one to its end first could leave the child blocked
  // on the other's full pipe.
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
      // A hang-up without data also sets revents; the read then returns 0 and ends that stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll ignores negative descriptors, so a finished stream drops out while the other goes
        // on.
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

namespace {

// Only async-signal-safe calls from here to the exec: the caller may have threads.
void close_descriptors_from(int first, int keep) noexcept {
#ifdef __linux__
  // Closes two ranges around keep: with first 3 and keep 5, these are 3 to 4 and 6 upwards. When
  // keep equals first, the lower range is empty and is skipped.
  if (keep > first) ::close_range(static_cast<unsigned>(first), static_cast<unsigned>(keep - 1), 0);
  ::close_range(static_cast<unsigned>(keep + 1), UINT_MAX, 0);
#else
  const int limit = ::getdtablesize();
  for (int fd = first; fd < limit; ++fd) {
    if (fd != keep) ::close(fd);
  }
#endif
}

[[noreturn]] void become_detached_program(char* const* args, int report_fd) noexcept {
  ::setpgid(0, 0);
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
  }
  // Runs after the dup2 calls, so it also closes null when that lies above 2. report_fd is spared
  // to carry the errno and closes by itself at a successful exec.
  close_descriptors_from(3, report_fd);
  ::execv(args[0], args);
  const int err = errno;
  (void)!::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

Result<> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/')
    return std::unexpected(Error(qmz_common::ErrorKind::InvalidInput, "a program is run by its absolute path"));
  // Built before the fork, because allocating memory in the child of a threaded process is not
  // async-signal-safe.
  auto args = argv_pointers(argv);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(Error::last_os_error());
  UniqueFd report_r(report[0]), report_w(report[1]);
  const pid_t middle = ::fork();
  if (middle < 0) return std::unexpected(Error::last_os_error());
  if (middle == 0) {
    // The middle process exits at once, which orphans the program; its exit code 1 tells the
    // caller that this second fork failed.
    const pid_t program = ::fork();
    if (program == 0) become_detached_program(args.data(), report_w.get());
    ::_exit(program < 0 ? 1 : 0);
  }
  // While this copy stayed open, the read below could not reach end of file after a successful
  // exec.
  report_w.reset();
  auto middle_status = wait_for_child(middle);
  if (!middle_status) return std::unexpected(middle_status.error());
  if (!middle_status->success()) return std::unexpected(Error("fork failed"));
  // The pipe closes at the exec; an errno arrives only when the exec failed.
  int err = 0;
  ssize_t n = 0;
  do {
    n = ::read(report_r.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof err)) return std::unexpected(Error::from_errno(err, argv[0]));
  return {};
}

std::vector<std::string> tree_copy_command(const std::string& source, const std::string& destination) {
#ifdef __APPLE__
  return {"/usr/bin/ditto", source, destination};
#else
  // With -T the destination is the copy itself, not a directory to copy into; -- keeps a path that
  // begins with a dash from being taken as an option.
  return {"/bin/cp", "-aT", "--", source, destination};
#endif
}

}  // namespace port
