/*
 * Exercises the file calls on a real temporary directory that is built anew for each test. The
 * tests mostly open a descriptor first and then look at, change or remove things through it,
 * comparing the outcome with std::filesystem or a second status call.
 */
#include "libs/port/fs/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace port {
namespace {

namespace fs = std::filesystem;
using qmz_common::ErrorKind;

// Each test gets a directory with an empty subdirectory, a one-byte file and a link to each of
// them.
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a literal, since mkdtemp writes the chosen name over the X characters.
    char tmpl[] = "/tmp/vantorel-port-fs-XXXXXX";
    dir = ::mkdtemp(tmpl);
    fs::create_directory(dir + "/real");
    std::ofstream(dir + "/file") << "x";
    fs::create_symlink(dir + "/real", dir + "/link");
    fs::create_symlink(dir + "/file", dir + "/file-link");
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string dir;
};

TEST_F(FsTest, OpenDirectoryRefusesLinksAndFiles) {
  auto d = open_directory_nofollow(dir + "/real");
  ASSERT_TRUE(d);
  EXPECT_TRUE(::fcntl(d->get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(status_of(d->get())->type, FileType::Directory);
  EXPECT_FALSE(open_directory_nofollow(dir + "/link"));
  EXPECT_FALSE(open_directory_nofollow(dir + "/file"));
  EXPECT_EQ(open_directory_nofollow(dir + "/missing").error().kind(), ErrorKind::NotFound);
  // An existing directory is an error here, unlike in create_private_directories.
  EXPECT_EQ(create_directory(dir + "/real", 0700).error().kind(), ErrorKind::AlreadyExists);
}

TEST_F(FsTest, EntriesAreStatedAndRemovedThemselves) {
  auto d = open_directory_nofollow(dir);
  ASSERT_TRUE(d);
  EXPECT_EQ(status_at_nofollow(d->get(), "link")->type, FileType::Symlink);
  ASSERT_TRUE(remove_entry_at(d->get(), "link", false));
  EXPECT_TRUE(fs::is_directory(dir + "/real"));  // the target stays
  // Removal as a directory fails on a regular file, so the flag has to match the kind of entry.
  EXPECT_FALSE(remove_entry_at(d->get(), "file", true));
  // Works because the subdirectory is empty; removal does not recurse.
  ASSERT_TRUE(remove_entry_at(d->get(), "real", true));
  EXPECT_EQ(status_at_nofollow(d->get(), "real").error().kind(), ErrorKind::NotFound);
}

// Giving a directory to another user needs privilege on Linux, and the group check expects files
// created with group 0, so this test assumes it runs as root.
TEST_F(FsTest, OwnerAndModeThroughTheDescriptor) {
  auto d = open_directory_nofollow(dir + "/real");
  ASSERT_TRUE(d);
  ASSERT_TRUE(change_mode(d->get(), 04711));
  EXPECT_EQ(status_of(d->get())->permissions, 04711u);
  ASSERT_TRUE(change_owner(d->get(), 1234));
  auto st = status_of_path(dir + "/real");
  EXPECT_EQ(st->owner, 1234u);
  EXPECT_EQ(st->group, 0u);  // unchanged
}

TEST_F(FsTest, FileOpensNeverFollowALinkNorWaitOnAFifo) {
  EXPECT_FALSE(open_for_reading_nofollow(dir + "/file-link"));
  EXPECT_FALSE(open_for_writing_nofollow(dir + "/file-link", 0600));
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  auto r = open_for_reading_nofollow(dir + "/fifo");  // no writer: must not block
  ASSERT_TRUE(r);
  // The open succeeds on a FIFO; telling it from a file is left to the status check, as
  // read_regular_file does.
  EXPECT_EQ(status_of(r->get())->type, FileType::Other);

  // The file does not exist yet, so this also covers creation through O_CREAT.
  auto w = open_for_writing_nofollow(dir + "/new", 0600);
  ASSERT_TRUE(w);
  const std::uint8_t bytes[] = {'4', '2'};
  EXPECT_EQ(write_some(w->get(), bytes), 2u);
  ASSERT_TRUE(truncate_to_zero(w->get()));
  EXPECT_EQ(fs::file_size(dir + "/new"), 0u);
}

}  // namespace
}  // namespace port
