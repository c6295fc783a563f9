#include "libs/port/console/console.h"

#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

bool libsystemd_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("libsystemd.so") != std::string::npos) return true;
  return false;
}

// Asking logind must not leave libsystemd's tree in the process: a daemon that keeps
// it holds about 1 MiB more for as long as it runs idle.
TEST(ConsoleOwner, LibsystemdIsUnloadedAfterTheQuestion) {
  if (::access("/run/systemd/seats/", F_OK) != 0) GTEST_SKIP() << "no logind seats here";
  if (libsystemd_mapped()) GTEST_SKIP() << "libsystemd is linked into this program";
  (void)port::console_owner();
  EXPECT_FALSE(libsystemd_mapped());
  (void)port::console_owner_field("-ln");
  EXPECT_FALSE(libsystemd_mapped());
}

}  // namespace
