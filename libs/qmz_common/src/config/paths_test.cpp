/*
 * Checks the path builders as exact strings, driving them through their real inputs: HOME, the
 * organisation and the application name. These are process-wide, so the fixture saves the home and
 * the name around each test. The configuration path is also asked for repeatedly while its inputs
 * change, because config_file_path remembers earlier results.
 */
#include "libs/qmz_common/src/config/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "libs/port/process/process.h"
#include "libs/port/users/users.h"
#include "libs/qmz_common/src/config/app_name.h"

namespace qmz_common::config {
namespace {

class Paths : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    saved_name_ = app_name();
  }
  void TearDown() override {
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    APP_NAME().set(saved_name_);
  }
  // Optional, so that a HOME that was not set is told apart from one that was empty.
  std::optional<std::string> saved_home_;
  std::string saved_name_;
};

TEST_F(Paths, ShapesForRootsHome) {
  ::setenv("HOME", "/var/root", 1);
  APP_NAME().set("q8Molk");
  EXPECT_EQ(config_file_path("2"), "/var/root/Library/Preferences/com.quendal.q8Molk/q8Molk2.toml");
  EXPECT_EQ(config_file_path(""), "/var/root/Library/Preferences/com.quendal.q8Molk/q8Molk.toml");
  EXPECT_EQ(config_file_path("_local"),
            "/var/root/Library/Preferences/com.quendal.q8Molk/q8Molk_local.toml");
  EXPECT_EQ(log_path(), "/var/root/Library/Logs/q8Molk");
  // config_dir takes the name as it is; only config_file_path adds the application name and
  // ".toml".
  EXPECT_EQ(config_dir("x"), "/var/root/Library/Preferences/com.quendal.q8Molk/x");
}

TEST_F(Paths, NamesWithSpacesDotsAndAHomeNamingApplicationSupport) {
  ::setenv("HOME", "/Users/Application Support/me/", 1);
  APP_NAME().set("My App");
  // "Application Support" is replaced in the whole text, so the one inside the home changes too.
  // Spaces become "-" in the directory, My-App, but stay in the file name, "My App2.toml". The
  // home's trailing "/" is not doubled.
  EXPECT_EQ(config_file_path("2"), "/Users/Preferences/me/Library/Preferences/com.quendal.My-App/My App2.toml");
  // The log path skips that replacement and keeps both the home and the name as given.
  EXPECT_EQ(log_path(), "/Users/Application Support/me/Library/Logs/My App");
  APP_NAME().set("a.b");
  EXPECT_EQ(config_file_path("2").filename(), "a.b2.toml");
}

// A path asked for again after one of its inputs changed is made from the new ones,
// also when the change is made back.
TEST_F(Paths, AFilePathFollowsEachChangeOfItsInputs) {
  // The fixture does not save the organisation, so this test puts it back itself.
  const std::string saved_org = ORG().get();
  ::setenv("HOME", "/home/a", 1);
  APP_NAME().set("q8Molk");
  EXPECT_EQ(config_file_path("2"), "/home/a/Library/Preferences/com.quendal.q8Molk/q8Molk2.toml");
  ::setenv("HOME", "/home/b", 1);
  // The entry remembered for "2" was made under /home/a; the home comparison must reject it.
  EXPECT_EQ(config_file_path("2"), "/home/b/Library/Preferences/com.quendal.q8Molk/q8Molk2.toml");
  APP_NAME().set("q8Prell");
  EXPECT_EQ(config_file_path("2"), "/home/b/Library/Preferences/com.quendal.q8Prell/q8Prell2.toml");
  // Each suffix has an entry of its own, so this one is made fresh beside "2".
  EXPECT_EQ(config_file_path(""), "/home/b/Library/Preferences/com.quendal.q8Prell/q8Prell.toml");
  ORG().set("org.other");
  EXPECT_EQ(config_file_path("2"), "/home/b/Library/Preferences/org.other.q8Prell/q8Prell2.toml");
  ORG().set(saved_org);
  ::setenv("HOME", "/home/a", 1);
  APP_NAME().set("q8Molk");
  // There is one entry per suffix and it was overwritten by the later inputs, so the first path is
  // built again.
  EXPECT_EQ(config_file_path("2"), "/home/a/Library/Preferences/com.quendal.q8Molk/q8Molk2.toml");
  ::unsetenv("HOME");
  const auto home = port::home_directory_of(port::real_uid());
  ASSERT_TRUE(home);
  EXPECT_EQ(config_file_path("2"),
            join_path(*home, "Library/Preferences/com.quendal.q8Molk/q8Molk2.toml"));
}

TEST_F(Paths, EmptyHomeFallsBackToTheUserDatabase) {
  ::setenv("HOME", "", 1);
  auto home = port::home_directory_of(::getuid());
  ASSERT_TRUE(home);
  // An empty HOME counts as unset; otherwise the paths would become relative.
  EXPECT_EQ(home_dir(), *home);
  ::unsetenv("HOME");
  EXPECT_EQ(home_dir(), *home);
}

TEST_F(Paths, IpcSocketPaths) {
  APP_NAME().set("q8Molk");
  EXPECT_EQ(ipc_path("_service"), "/tmp/q8Molk-service/ipc_service");
  EXPECT_EQ(ipc_dir_for_uid(501, "_service"), "/tmp/q8Molk-service");
  EXPECT_EQ(ipc_dir_for_uid(501, "_uinput_"), "/tmp/q8Molk-service");
  EXPECT_EQ(ipc_dir_for_uid(501, "_uinput_1"), "/tmp/q8Molk-service");
  // Without the final "_" the prefix does not match, so the path is per user.
  EXPECT_EQ(ipc_dir_for_uid(501, "_uinput"), "/tmp/q8Molk-501");
  EXPECT_EQ(ipc_dir_for_uid(501, ""), "/tmp/q8Molk-501");
  EXPECT_EQ(ipc_path(""), fmt::format("/tmp/q8Molk-{}/ipc", ::geteuid()));
  EXPECT_EQ(ipc_path("_cm"), fmt::format("/tmp/q8Molk-{}/ipc_cm", ::geteuid()));
}

TEST(JoinPath, Rule) {
  EXPECT_EQ(join_path("/a", "b"), "/a/b");
  EXPECT_EQ(join_path("/a/", "b"), "/a/b");
  EXPECT_EQ(join_path("", "b"), "b");
  EXPECT_EQ(join_path("/a", "/b"), "/b");
}

TEST(WithTomlExtension, AppendsAfterAnyExtension) {
  EXPECT_EQ(with_toml_extension("/d/q8Molk2"), "/d/q8Molk2.toml");
  EXPECT_EQ(with_toml_extension("/d/a.b"), "/d/a.b.toml");
  // The extension is appended to the text, not swapped in: "a." keeps its dot and gets ".toml"
  // after it.
  EXPECT_EQ(with_toml_extension("/d/a."), "/d/a..toml");
  EXPECT_EQ(with_toml_extension("/d/"), "/d/");
  EXPECT_EQ(with_toml_extension("/d/.."), "/d/..");
  EXPECT_EQ(with_toml_extension(""), "");
  EXPECT_EQ(with_toml_extension(".."), "..");
  // Only a whole ".." component names a directory; "b.." is an ordinary file name.
  EXPECT_EQ(with_toml_extension("/d/b.."), "/d/b...toml");
  // A single "." is not treated as a directory, so "." and ".toml" join to "..toml".
  EXPECT_EQ(with_toml_extension("/d/."), "/d/..toml");
}

}  // namespace
}  // namespace qmz_common::config
