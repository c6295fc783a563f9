#include "libs/port/console/console.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <systemd/sd-login.h>

#include "libs/port/users/users.h"

namespace port {

namespace {

constexpr const char* kConsole = "/dev/console";
// logind makes this directory when it starts; sd-login's own callers read it as
// "logind runs".
constexpr const char* kLogindSeats = "/run/systemd/seats/";

using SeatGetActive = decltype(&sd_seat_get_active);

// The user of seat0's active session; nothing without one. The outer nothing: libsystemd
// cannot be loaded.
//
// libsystemd is loaded for each question and unloaded after it, never linked: with
// what it pulls in (libgcrypt, liblzma, liblz4, libcap, ...) it holds about 1 MiB,
// which would stay in the idle daemon for a question asked once per peer connection.
// A load costs about 2 ms.
std::optional<std::optional<uid_t>> active_user_of_seat0() noexcept {
  void* handle = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::nullopt;
  std::optional<std::optional<uid_t>> answer;
  if (const auto get_active = reinterpret_cast<SeatGetActive>(::dlsym(handle, "sd_seat_get_active"))) {
    char* session = nullptr;
    uid_t uid = 0;
    const int r = get_active("seat0", &session, &uid);
    std::free(session);
    answer.emplace();
    if (r >= 0) *answer = uid;
  }
  ::dlclose(handle);
  return answer;
}

}  // namespace

std::optional<uid_t> console_owner() noexcept {
  if (::access(kLogindSeats, F_OK) == 0) {
    // Without libsystemd nothing can read logind's seats: as where no logind runs.
    if (const auto answer = active_user_of_seat0()) return *answer;
  }
  struct stat st {};
  if (::stat(kConsole, &st) != 0) return std::nullopt;
  return st.st_uid;
}

std::optional<std::string> console_owner_field(std::string_view flag) {
  const auto owner = console_owner();
  if (!owner || !flag.starts_with('-')) return std::string();
  if (flag.find('n') != std::string_view::npos) return std::to_string(*owner);
  if (flag.find('l') == std::string_view::npos) return std::string();
  return user_name_of(*owner).value_or(std::to_string(*owner));
}

}  // namespace port
