#include "libs/port/process/process.h"

#include <unistd.h>

#include <fmt/format.h>

namespace port {

namespace {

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

}  // namespace port
