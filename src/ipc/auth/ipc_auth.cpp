/*
 * Decides whether the process at the other end of an IPC socket may use a protected channel.
 * authorize_ipc_peer first checks the peer's user, then verify_peer_executable turns the peer's
 * pid into a canonical path and compares it with this process's own executable. Only the
 * "_service" channel also accepts another product executable from the same directory. A missing
 * uid or pid, or a path that cannot be resolved, leads to a refusal, which is logged and returned
 * as false.
 */
#include "src/ipc/auth/ipc_auth.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "libs/port/console/console.h"
#include "libs/port/process/process.h"
#include "libs/port/socket/socket.h"
#include "libs/qmz_common/src/config/app_name.h"
#include "libs/qmz_common/src/log/log_throttle.h"
#include "libs/qmz_common/src/log/optional_field.h"
#include "libs/qmz_common/src/log/outside_text.h"

namespace libvantorel::ipc {

namespace {

namespace fs = std::filesystem;
using qmz_common::fail;
using qmz_common::log::optional_field;

constexpr const char* kTarget = "libvantorel::ipc::ipc_auth";

qmz_common::LogThrottle& REFUSED_IPC_PEER_LOG_THROTTLE() {
  // Created on first use and never destroyed, so it stays usable while other statics are torn down
  // at exit.
  static auto& throttle = *new qmz_common::LogThrottle(std::chrono::seconds(5));
  return throttle;
}

// The components that decide path equality: separators repeated or at the end and
// "." inside the path do not count (a leading "." of a relative path does).
std::vector<std::string_view> components(std::string_view path) {
  // "/a//b/./c/" gives "/", "a", "b", "c", while "./a" keeps its "." and differs from "a". ".." is
  // kept as a part and not resolved. The views point into the caller's text.
  std::vector<std::string_view> out;
  const bool absolute = path.starts_with('/');
  if (absolute) out.emplace_back("/");
  std::size_t start = 0;
  while (start <= path.size()) {
    // Without a further slash find gives npos, which min cuts to the size; start then moves past
    // the size and the loop ends.
    const std::size_t end = std::min(path.find('/', start), path.size());
    const auto part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || (part == "." && (absolute || !out.empty()))) continue;
    out.push_back(part);
  }
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded, whatever the locale; other bytes must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_product_name(const fs::path& file, const std::string& app_name) {
  const std::string name = file.filename().string();
  return equals_ignoring_ascii_case(name, app_name) || equals_ignoring_ascii_case(name, "service");
}

}  // namespace

bool is_same_file(const fs::path& a, const fs::path& b) {
  // Equal paths count as the same file without a look at the disk, even if nothing exists there.
  // Otherwise stat follows symbolic links, so two links to one file match, and a failed stat means
  // not the same.
  if (components(a.native()) == components(b.native())) return true;
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return static_cast<std::uint32_t>(sa.st_dev) == static_cast<std::uint32_t>(sb.st_dev) &&
         sa.st_ino == sb.st_ino;
}

bool is_sibling_product_executable(const fs::path& peer_exe, const fs::path& own_exe) {
  // An empty path or a bare "/" has no file name to compare.
  if (!peer_exe.has_relative_path() || !own_exe.has_relative_path()) return false;
  if (!is_same_file(peer_exe.parent_path(), own_exe.parent_path())) return false;
  const std::string app = qmz_common::config::app_name();
  // Both names must be product names, so if this executable itself has been renamed to something
  // else, no sibling is accepted.
  return is_product_name(peer_exe, app) && is_product_name(own_exe, app);
}

Result<fs::path> peer_executable_path(pid_t pid) {
  auto exe = port::executable_path(pid);
  if (!exe || exe->empty())
    return fail(fmt::format("Failed to query peer process path from pid {}", pid));
  std::error_code ec;
  // Resolves symbolic links and fails if the file is no longer there, so a peer whose path has
  // gone is refused.
  auto canonical = fs::canonical(*exe, ec);
  if (ec)
    return fail(fmt::format("Failed to canonicalize peer executable path '{}': {}", exe->string(),
                            ec.message()));
  return canonical;
}

Result<> verify_peer_executable(std::optional<pid_t> peer_pid, std::string_view postfix) {
  if (!peer_pid) return fail(fmt::format("Failed to resolve peer pid on ipc channel '{}'", postfix));
  auto peer_exe = peer_executable_path(*peer_pid);
  if (!peer_exe) return std::unexpected(peer_exe.error());
  auto own = port::current_executable();
  if (!own) return fail(fmt::format("Failed to resolve current executable path: {}", own.error()));
  std::error_code ec;
  // The own path is resolved the same way as the peer's, so the parent directories compared later
  // are the real ones on both sides.
  const auto own_exe = fs::canonical(*own, ec);
  if (ec)
    return fail(fmt::format("Failed to canonicalize current executable path '{}': {}",
                            own->string(), ec.message()));
  if (is_same_file(*peer_exe, own_exe)) return {};
  if (postfix == "_service" && is_sibling_product_executable(*peer_exe, own_exe)) return {};
  return fail(fmt::format(
      "Peer executable path mismatch on ipc channel '{}': peer_pid={}, peer_exe='{}', current_exe='{}'",
      postfix, *peer_pid, peer_exe->string(), own_exe.string()));
}

bool authorize_ipc_peer(int fd, std::string_view postfix) {
  // Everything is read before any decision.
  const auto peer = port::peer_credentials(fd);
  const auto active_uid = port::console_owner();
  // Root passes even when the console has no owner. Other users must be the console owner: with
  // owner 501, a peer with uid 502 or with no uid at all is refused.
  const bool user_allowed =
      peer.uid && (*peer.uid == 0 || (active_uid && *peer.uid == *active_uid));
  if (!user_allowed) {
    LOG_THROTTLED(REFUSED_IPC_PEER_LOG_THROTTLE(), qmz_common::log::Level::Warn, kTarget,
                  "Rejected unauthorized connection on protected service-scoped IPC channel: "
                  "postfix={}, peer_uid={}, active_uid={}",
                  postfix, optional_field(peer.uid), optional_field(active_uid));
    return false;
  }
  if (auto r = verify_peer_executable(peer.pid, postfix); !r) {
    // The error text can contain the peer's path, which comes from outside this process, so it is
    // escaped for the log.
    LOG_WARN(kTarget,
             "Rejected unauthorized connection on protected service-scoped IPC channel due to "
             "executable mismatch: postfix={}, peer_pid={}, err={}",
             postfix, optional_field(peer.pid), qmz_common::log::escaped(r.error().message()));
    return false;
  }
  return true;
}

}  // namespace libvantorel::ipc
