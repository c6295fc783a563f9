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

// libsystemd is loaded on the first question, not linked: it and the libraries it
// pulls in (libgcrypt, liblzma, liblz4, libcap, ...) would sit in the idle daemon's
// memory for a question it rarely asks. Never unloaded.
SeatGetActive seat_get_active() noexcept {
  static const SeatGetActive function = [] {
    void* handle = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    return handle ? reinterpret_cast<SeatGetActive>(::dlsym(handle, "sd_seat_get_active")) : nullptr;
  }();
  return function;
}

std::optional<uid_t> active_user_of_seat0(SeatGetActive get_active) noexcept {
  char* session = nullptr;
  uid_t uid = 0;
  const int r = get_active("seat0", &session, &uid);
  std::free(session);
  if (r < 0) return std::nullopt;
  return uid;
}

}  // namespace

std::optional<uid_t> console_owner() noexcept {
  if (::access(kLogindSeats, F_OK) == 0) {
    // Without libsystemd nothing can read logind's seats: as where no logind runs.
    if (const auto get_active = seat_get_active()) return active_user_of_seat0(get_active);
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
