/*
 * Starts a bundle's executable as a child process and returns at once.
 */
#include "libs/port/application/application.h"

#include <spawn.h>

#include <string>

extern char** environ;

namespace port {

qmz_common::Result<> open_application(const std::filesystem::path& bundle) {
  // For /Apps/Foo.app this gives /Apps/Foo.app/Contents/MacOS/Foo, because stem() drops the last
  // extension.
  const std::string exe = (bundle / "Contents" / "MacOS" / bundle.stem()).string();
  char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
  pid_t pid = 0;
  if (const int err = ::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ); err != 0)
    return std::unexpected(qmz_common::Error::from_errno(err, "spawn " + exe));
  return {};
}

void terminate_application() {}

}  // namespace port
