/*
 * Writes sample os-release texts to a temporary directory and checks the version read back,
 * covering both quote styles, no quotes, no key, an empty file and no file.
 */
#include "libs/port/os_version/os_version.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

TEST(OsProductVersion, ReadsVersionIdOfTheReleaseFile) {
  // The process id keeps test processes running at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("os_version_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    const char* text;
    const char* version;
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n", "12"},
      {"VERSION_ID=14.2.1\n", "14.2.1"},
      {"VERSION_ID='3.19'\n", "3.19"},
      {"NAME=rolling\nID=arch\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // The temporary stream closes at the end of this statement, so the text is on file before it
    // is read.
    std::ofstream(dir / "os-release") << c.text;
    EXPECT_EQ(port::os_product_version_from(dir / "os-release"), c.version) << c.text;
  }
  EXPECT_EQ(port::os_product_version_from(dir / "missing"), "");
  std::filesystem::remove_all(dir);
}

}  // namespace
