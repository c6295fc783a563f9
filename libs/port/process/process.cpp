/*
 * Answers questions about this process and others through /proc and plain system calls. Lookups by
 * process id describe one moment: the process may end, and its id be reused, right after the
 * answer.
 */
#include "libs/port/process/process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

namespace port {

namespace {

// readlink() cuts a long target without saying so, so a result that fills the buffer counts as cut
// and is read again with twice the room. A 300-byte path fills the first 256 bytes, then fits in
// 512.
Result<std::filesystem::path> read_exe_link(const std::string& link) {
  std::string buf(256, '\0');
  while (true) {
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return qmz_common::fail_errno(errno, fmt::format("readlink {}", link));
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

Result<std::filesystem::path> current_executable() { return read_exe_link("/proc/self/exe"); }

Result<std::filesystem::path> executable_path(pid_t pid) {
  return read_exe_link(fmt::format("/proc/{}/exe", pid));
}

uid_t effective_uid() noexcept { return ::geteuid(); }
uid_t real_uid() noexcept { return ::getuid(); }
pid_t current_pid() noexcept { return ::getpid(); }

bool process_exists(pid_t pid) noexcept {
  // kill() takes 0 and negative ids as process groups, which would answer another question.
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only checks the target; EPERM still proves that the process
  // exists.
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

std::optional<std::string> process_name(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  FILE* f = std::fopen(fmt::format("/proc/{}/comm", pid).c_str(), "rbe");
  if (f == nullptr) return std::nullopt;
  char buf[64];
  const std::size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  std::string name(buf, n);
  // The kernel ends the name with one line feed, which is not part of it.
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

}  // namespace port

namespace port {

Result<std::vector<std::string>> process_arguments() {
  FILE* f = std::fopen("/proc/self/cmdline", "rbe");
  if (f == nullptr) return qmz_common::fail_errno(errno, "open /proc/self/cmdline");
  std::string all;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
  std::fclose(f);
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    // Each argument ends with a null byte, so "a\0\0b\0" gives "a", "" and "b": empty arguments
    // are kept. A last one without its null runs to the end of the data.
    const std::size_t nul = all.find('\0', start);
    const std::size_t end = nul == std::string::npos ? all.size() : nul;
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace port
