/*
 * Exercises the download against an in-memory server and a scratch directory made anew for each
 * test. The fixture builds one image, which supplies the expected size and, by default, the
 * expected digest, and hands a copy to the server. A test changes the served copy, the status or
 * the destination, runs the download, and then looks at the directory, the error text, the
 * captured log and the server's counters. Because expectation and served body are separate copies,
 * changing just one of them produces a mismatch.
 */
#include "src/updater/download/download.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>
#include <set>

#include "libs/qmz_common/src/helpers/sodium.h"
#include "libs/qmz_common/src/log/capture_sink.h"

namespace libvantorel::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUrl = "https://code.example/vantorel/vantorel/releases/download/v1/Vantorel.dmg";

std::string sha256_hex(std::string_view data) {
  qmz_common::ensure_sodium();
  unsigned char md[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(md, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // sodium_bin2hex ends its output with a NUL, so 32 digest bytes need 2 * 32 + 1 = 65 characters;
  // dropping the last one leaves the 64 digits.
  std::string hex(2 * sizeof md + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), md, sizeof md);
  hex.pop_back();
  return hex;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // The empty braces are the end-of-stream iterator. A file that cannot be opened reads as an
  // empty string.
  return {std::istreambuf_iterator<char>(in), {}};
}
void write_file(const fs::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary) << data;
}

// A served body in memory, with what the download asked of it.
struct Served {
  std::string body;
  std::uint16_t status = 200;
  std::string status_text = "200 OK";
  std::optional<std::size_t> fail_at;  // a read error once this many bytes went out
  // Makes the next read fail once with Interrupted, before any byte is given, and then clears
  // itself.
  bool interrupt_first = false;
  std::function<void()> on_request;    // runs when the request is sent

  int requests = 0;
  // The offset of the next byte to serve as well as the total given so far. A test that has the
  // body read twice must set it back to 0, or the second body seems to have ended already.
  std::size_t given = 0;
  std::size_t largest_read = 0;

  std::vector<std::string> urls;

  UpdateGet get() {
    // Both this lambda and the reader inside it hold `this`, so the Served object must stay alive
    // and in place while a download uses them.
    return [this](std::string_view url) -> Result<UpdateResponse> {
      ++requests;
      urls.emplace_back(url);
      // Runs after the download has examined the destination and before it makes its temporary
      // file, which lets a test change the directory between the two.
      if (on_request) on_request();
      UpdateBodyReader reader = [this](std::span<std::uint8_t> into) -> Result<std::size_t> {
        largest_read = std::max(largest_read, into.size());
        if (interrupt_first) {
          interrupt_first = false;
          return qmz_common::fail(qmz_common::ErrorKind::Interrupted, "interrupted");
        }
        // Tested at the start of a read: with a limit of 10000 and reads of 5000 bytes, two go
        // through and the third fails.
        if (fail_at && given >= *fail_at)
          return qmz_common::fail(qmz_common::ErrorKind::ConnectionReset, "connection reset");
        // Uneven chunks, as a network gives them.
        const std::size_t n = std::min({into.size(), body.size() - given, std::size_t{5000}});
        std::copy_n(body.data() + given, n, into.data());
        given += n;
        // The count is 0 once the whole body has been given, which marks its end to the caller.
        return n;
      };
      return UpdateResponse{status, status_text, reader};
    };
  }
};

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's directory.
    dir = fs::temp_directory_path() / fmt::format("vantorel-download-{}-{}", ::getpid(),
                                                  ::testing::UnitTest::GetInstance()->random_seed());
    fs::remove_all(dir);
    fs::create_directories(dir);
    dest = dir / "Vantorel-1.4.2.dmg";
    // 24593 bytes, three full read buffers and 17 bytes over, so the last read is a partial one.
    image = std::string(3 * 8192 + 17, '\0');
    // The second term keeps neighbouring 256-byte blocks from being equal: byte 0 is 0, while byte
    // 256 is 1792 + 1, which is 1 modulo 256. A lost or repeated block would therefore change the
    // content.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + i / 251);
    served.body = image;
  }
  void TearDown() override { fs::remove_all(dir); }

  Result<> download(std::string_view sha256) {
    // The expected size comes from `image`, not from the served body, so a test can make the body
    // longer or shorter than promised.
    return download_update_file_from(served.get(), kUrl, dest, image.size(), sha256);
  }
  Result<> download() { return download(sha256_hex(image)); }

  // A sorted set makes comparisons independent of the order in which the directory lists its
  // entries.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
    return names;
  }

  fs::path dir, dest;
  std::string image;
  Served served;
};

TEST_F(Download, PutsTheVerifiedImageAtTheDestination) {
  // The umask can be read only by setting it, so it is changed and put straight back. With a mask
  // of 022 the file should have mode 0666 & ~022 = 0644.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  ASSERT_TRUE(download()) << download().error().message();
  EXPECT_EQ(read_file(dest), image);
  EXPECT_EQ(entries(), std::set<std::string>{dest.filename()});
  EXPECT_EQ(served.urls, std::vector<std::string>{std::string(kUrl)});
  EXPECT_LE(served.largest_read, 8192u);
  EXPECT_EQ(fs::status(dest).permissions(), static_cast<fs::perms>(0666 & ~mask));
}

TEST_F(Download, TakesTheDigestInEitherCaseWithWhiteSpace) {
  std::string upper = sha256_hex(image);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The blank and the line break around the digits stand for a digest copied with its
  // surroundings.
  ASSERT_TRUE(download(" " + upper + "\n")) << download().error().message();
  EXPECT_EQ(read_file(dest), image);
}

TEST_F(Download, UsesAVerifiedFileAlreadyThereWithoutARequest) {
  write_file(dest, image);
  ASSERT_TRUE(download());
  // With no request sent, the success can have come only from the file that was already there.
  EXPECT_EQ(served.requests, 0);
  EXPECT_EQ(read_file(dest), image);
}

TEST_F(Download, ReplacesWhatIsAtTheDestinationUnlessItIsVerified) {
  const fs::path elsewhere = dir / "elsewhere.dmg";
  struct Case {
    std::string_view what;
    std::function<void()> put;
    std::string_view warning;
  };
  // As long as the image, so the size check passes and the digest has to find the difference.
  const std::string wrong(image.size(), 'x');
  const Case cases[] = {
      {"right size, wrong digest", [&] { write_file(dest, wrong); },
       "WARN libvantorel::updater::download Removing cached update file with invalid SHA256: "
       "SHA256 mismatch for {dest}: expected {good}, got {wrong}"},
      {"another size", [&] { write_file(dest, "short"); },
       "WARN libvantorel::updater::download Removing cached update file with size mismatch for "
       "{dest}: expected {size}, got 5"},
      {"link to a valid image", [&] {
         // The target holds the right bytes, yet a link is not accepted as a cached file; it must
         // be replaced while its target stays as it is.
         write_file(elsewhere, image);
         fs::create_symlink(elsewhere, dest);
       },
       "WARN libvantorel::updater::download Removing cached update symlink: {dest}"},
      {"dangling link", [&] { fs::create_symlink(dir / "nothing", dest); },
       "WARN libvantorel::updater::download Removing cached update symlink: {dest}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dest);
    fs::remove(elsewhere);
    // The cases share one server, so its counters go back to 0 before each of them; without that
    // the second body would start at its end.
    served.requests = 0;
    served.given = 0;
    c.put();
    // Made anew for each case, so the lines compared below are those of this case alone.
    qmz_common::log::CaptureLog log;
    ASSERT_TRUE(download()) << download().error().message();
    EXPECT_EQ(served.requests, 1);
    // symlink_status does not follow links, so a link to a regular file would fail here.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest)));
    EXPECT_EQ(read_file(dest), image);
    std::string warning(c.warning);
    // The path, digests and size are known only at run time, so the expected texts carry
    // placeholders. Each placeholder occurs at most once in a text, and one replacement is
    // therefore enough.
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"{dest}", dest.string()},
          {"{good}", sha256_hex(image)},
          {"{wrong}", sha256_hex(wrong)},
          {"{size}", std::to_string(image.size())}})
      if (auto at = warning.find(from); at != std::string::npos) warning.replace(at, from.size(), to);
    EXPECT_EQ(log.sink->lines(), std::vector<std::string>{warning});
    if (c.what == "link to a valid image") {
      EXPECT_EQ(read_file(elsewhere), image);
    }
  }
}

TEST_F(Download, RefusesADirectoryAtTheDestinationWithoutARequest) {
  fs::create_directory(dest);
  auto r = download();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Refusing to use update cache path that is not a regular file: " + dest.string());
  EXPECT_EQ(served.requests, 0);
  EXPECT_TRUE(fs::is_directory(dest));
}

TEST_F(Download, ReturnsTheErrorOfADestinationThatCannotBeExamined) {
  write_file(dir / "file", "x");
  // A path that leads through a regular file gives ENOTDIR rather than ENOENT, so it must be
  // reported and not taken for an empty destination.
  dest = dir / "file" / "a.dmg";
  auto r = download();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code(), ENOTDIR);
  EXPECT_EQ(served.requests, 0);
}

// Each failure after the temporary file was made leaves the directory as it was.
TEST_F(Download, LeavesNothingBehindOnAFailure) {
  const std::string good = sha256_hex(image);
  // The dots of the file name are escaped and the process id is exact; just the random number is
  // left open.
  const std::string tmp_pattern =
      fmt::format(R"({}/\.Vantorel-1\.4\.2\.dmg\.{}\.\d+\.download)", dir.string(), ::getpid());
  struct Case {
    std::string_view what;
    std::function<void(Served&)> set_up;
    std::string sha256;
    std::string message;  // a regular expression, TMP for the temporary file
  };
  const std::string size = std::to_string(image.size());
  // One byte more and 100000 more report the same count, because reading stops at size + 1 =
  // 24594. The malformed digest lacks its first digit and has 63. The read error comes after 10000
  // bytes, when part of the body has already been taken.
  const Case cases[] = {
      {"one byte more", [&](Served& s) { s.body += 'x'; }, good,
       fmt::format("Update artifact size mismatch for TMP: expected {}, got {}", size,
                   image.size() + 1)},
      {"much more", [&](Served& s) { s.body += std::string(100000, 'y'); }, good,
       fmt::format("Update artifact size mismatch for TMP: expected {}, got {}", size,
                   image.size() + 1)},
      {"one byte short", [&](Served& s) { s.body.pop_back(); }, good,
       fmt::format("Update artifact size mismatch for TMP: expected {}, got {}", size,
                   image.size() - 1)},
      {"empty body", [&](Served& s) { s.body.clear(); }, good,
       fmt::format("Update artifact size mismatch for TMP: expected {}, got 0", size)},
      {"wrong digest", [&](Served& s) { s.body[100] ^= 1; }, good,
       fmt::format("SHA256 mismatch for TMP: expected {}, got [0-9a-f]{{64}}", good)},
      {"malformed expectation", [](Served&) {}, good.substr(1),
       "Expected update file SHA256 is malformed for TMP"},
      {"read error", [](Served& s) { s.fail_at = 10000; }, good, "connection reset"},
      {"a directory appears at the destination", [&](Served& s) {
         // The directory appears after the first look at the destination, so the refusal comes
         // from the second look, just before the rename.
         s.on_request = [&] { fs::create_directory(dest); };
       },
       good, "Refusing to remove update cache path that is not a file: " + dest.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dest);
    // A whole new object resets the counters, the hooks and the body at once.
    served = Served{.body = image};
    c.set_up(served);
    auto r = download(c.sha256);
    ASSERT_FALSE(r);
    std::string message = c.message;
    // Messages without TMP serve as patterns as they stand; an unescaped dot in a path matches
    // itself too.
    if (auto at = message.find("TMP"); at != std::string::npos) message.replace(at, 3, tmp_pattern);
    EXPECT_TRUE(std::regex_match(r.error().message(), std::regex(message))) << r.error().message();
    // Never more than size + 1 bytes asked for.
    EXPECT_LE(served.given, image.size() + 1);
    std::set<std::string> left = entries();
    // The directory case leaves an entry at the destination on purpose; anything else still listed
    // would be a forgotten temporary file.
    left.erase(dest.filename());
    EXPECT_TRUE(left.empty()) << *left.begin();
    if (fs::exists(fs::symlink_status(dest))) {
      // If anything is at the destination, it has to be that directory and not an image that
      // failed its checks.
      EXPECT_TRUE(fs::is_directory(dest));
    }
  }
}

TEST_F(Download, RetriesAnInterruptedRead) {
  // The full image at the end shows that the interrupted read was repeated and that no byte was
  // lost with it.
  served.interrupt_first = true;
  ASSERT_TRUE(download());
  EXPECT_EQ(read_file(dest), image);
}

TEST_F(Download, ReplacesAFileThatAppearedDuringTheDownload) {
  // Written after the destination was found empty, so the file must be replaced at the end and not
  // be taken for a cached one.
  served.on_request = [&] { write_file(dest, "planted"); };
  ASSERT_TRUE(download());
  EXPECT_EQ(read_file(dest), image);
  EXPECT_EQ(entries(), std::set<std::string>{dest.filename()});
}

TEST_F(Download, FailsOnAStatusOutside2xxBeforeAnyFile) {
  // 199 lies just below the accepted range, and 301 shows that a redirect status counts as a
  // failure too.
  for (const auto& [status, text] : {std::pair<std::uint16_t, std::string>{404, "404 Not Found"},
                                     {199, "199 <unknown status code>"},
                                     {301, "301 Moved Permanently"},
                                     {500, "500 Internal Server Error"}}) {
    served.status = status;
    served.status_text = text;
    auto r = download();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to download the new version file: " + text);
    EXPECT_TRUE(entries().empty());
  }
  // 204 is inside the accepted range. Image and body are both empty, so the expected size is 0,
  // the digest is that of no bytes, and at most one byte is asked for.
  served.status = 204;
  served.body.clear();
  image.clear();
  ASSERT_TRUE(download());
  EXPECT_EQ(read_file(dest), "");
}

TEST_F(Download, PassesATransportErrorOn) {
  // The getter fails before there is any response, and its message has to arrive without added
  // words.
  auto r = download_update_file_from(
      [](std::string_view) { return Result<UpdateResponse>(qmz_common::fail("connection refused")); },
      kUrl, dest,
      image.size(), sha256_hex(image));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "connection refused");
}

TEST_F(Download, NeedsADirectoryAndAFileName) {
  // "/" exists as a directory, as does the parent reached through "..", so both are refused by the
  // look at the destination, before the checks on the path itself.
  auto r = download_update_file_from(served.get(), kUrl, "/", 1, sha256_hex("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Refusing to use update cache path that is not a regular file: /");
  r = download_update_file_from(served.get(), kUrl, dir / "..", 1, sha256_hex("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Refusing to use update cache path that is not a regular file: " + (dir / "..").string());
  served.body = "x";
  // lstat finds nothing at an empty path, so this call gets past the request and is stopped by the
  // check for a parent directory.
  r = download_update_file_from(served.get(), kUrl, "", 1, sha256_hex("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Update file has no parent directory: ");
  // Neither path exists, so the first look finds nothing there; the file names are ".." and empty,
  // which the name check refuses.
  for (const fs::path& p : {dir / "missing" / "..", dir / "new" / ""}) {
    r = download_update_file_from(served.get(), kUrl, p, 1, sha256_hex("x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Update file has no file name: " + p.string());
  }
  EXPECT_TRUE(entries().empty());
}

TEST_F(Download, RemovesCacheFilesAndLinksOnly) {
  const fs::path target = dir / "target";
  write_file(target, "keep");
  fs::create_symlink(target, dir / "link");
  write_file(dir / "file", "x");
  fs::create_directory(dir / "sub");
  EXPECT_TRUE(remove_update_cache_file(dir / "absent"));
  EXPECT_TRUE(remove_update_cache_file(dir / "link"));
  // The link is gone and its target still holds its text.
  EXPECT_EQ(read_file(target), "keep");
  EXPECT_TRUE(remove_update_cache_file(dir / "file"));
  auto r = remove_update_cache_file(dir / "sub");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Refusing to remove update cache path that is not a file: " + (dir / "sub").string());
  // The target is a regular file, so a path below it cannot be examined, which is an error and not
  // an absence.
  r = remove_update_cache_file(target / "below");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code(), ENOTDIR);
  EXPECT_EQ(entries(), (std::set<std::string>{"sub", "target"}));
}

TEST_F(Download, RemoveUpdateFileOnlyLogsItsFailure) {
  qmz_common::log::CaptureLog log;
  remove_update_file(dir / "absent");
  EXPECT_TRUE(log.sink->lines().empty());
  fs::create_directory(dir / "sub");
  // Linux answers an unlink of a directory with EISDIR, which gives the text expected below.
  remove_update_file(dir / "sub");
  EXPECT_EQ(log.sink->lines(),
            std::vector<std::string>{fmt::format(
                "WARN libvantorel::updater::download Failed to remove update file {}: Is a directory",
                (dir / "sub").string())});
}

TEST_F(Download, VerifyFileSha256NamesThePath) {
  write_file(dest, image);
  const int fd = ::open(dest.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The same descriptor is used for several checks, so each one has to hash from the start of the
  // file, wherever the last one left the offset. "named" is no real path, which shows that the
  // path serves just the messages.
  EXPECT_TRUE(verify_file_sha256(fd, "named", sha256_hex(image)));
  auto r = verify_file_sha256(fd, "named", sha256_hex("other"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("SHA256 mismatch for named: expected {}, got {}",
                                             sha256_hex("other"), sha256_hex(image)));
  r = verify_file_sha256(fd, "named", "abc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Expected update file SHA256 is malformed for named");
  ::close(fd);
}

}  // namespace
}  // namespace libvantorel::updater
