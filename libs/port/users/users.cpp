#include "libs/port/users/users.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace port {

namespace {

template <class F>
std::optional<std::string> with_entry(uid_t uid, F&& pick) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  while (true) {
    struct passwd pw {};
    struct passwd* result = nullptr;
    const int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &result);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr) return std::nullopt;
    const char* value = pick(pw);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
  }
}

}  // namespace

std::optional<std::string> home_directory_of(uid_t uid) {
  return with_entry(uid, [](const passwd& pw) { return pw.pw_dir; });
}

std::optional<std::string> user_name_of(uid_t uid) {
  return with_entry(uid, [](const passwd& pw) { return pw.pw_name; });
}

}  // namespace port
