// The X server of the display and input benchmarks: private mount and network
// namespaces (root only) with their own /tmp, an Xvfb started there with SCREENS
// screens of 640x480 and $DISPLAY set to it; stopped by its pid at the end.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

inline pid_t& xvfb_pid() {
  static pid_t pid = -1;
  return pid;
}

inline bool enter_namespaces(std::string& why) {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    why = std::string("unshare: ") + std::strerror(errno);
    return false;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("bench", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
    why = std::string("mount: ") + std::strerror(errno);
    return false;
  }
  return true;
}

inline bool start_xvfb(int screens, std::string& why) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  xvfb_pid() = ::fork();
  if (xvfb_pid() == 0) {
    const int w = ::dup(fds[1]);  // without close-on-exec
    std::vector<std::string> args{"/usr/bin/Xvfb", "-displayfd", std::to_string(w)};
    for (int s = 0; s < screens; ++s) args.insert(args.end(), {"-screen", std::to_string(s), "640x480x24"});
    args.insert(args.end(), {"-noreset", "-nolisten", "tcp"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string number;
  while (number.empty() || number.back() != '\n') {
    pollfd p{fds[0], POLLIN, 0};
    char c[16];
    ssize_t n = 0;
    if (::poll(&p, 1, 20000) <= 0 || (n = ::read(fds[0], c, sizeof c)) <= 0) {
      why = "Xvfb did not start";
      ::close(fds[0]);
      return false;
    }
    number.append(c, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  number.pop_back();
  ::setenv("DISPLAY", (":" + number).c_str(), 1);
  return true;
}

inline void stop_xvfb() {
  if (xvfb_pid() <= 0) return;
  ::kill(xvfb_pid(), SIGKILL);
  ::waitpid(xvfb_pid(), nullptr, 0);
}

}  // namespace bench
