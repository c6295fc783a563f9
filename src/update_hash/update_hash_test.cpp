/*
 * Checks sha256_file against real files, with libsodium computing the expected digests. The
 * fixture owns one temporary path and one descriptor; a test fills and opens them through
 * open_with or sets the descriptor itself, and TearDown releases both. Matching, mismatching,
 * empty, malformed and unreadable inputs are covered.
 */
#include "src/update_hash/update_hash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "libs/qmz_common/src/helpers/sodium.h"

namespace libvantorel::update_hash {
namespace {

namespace fs = std::filesystem;
using Kind = Sha256Outcome::Kind;

// libsodium's digest, as a second opinion on OpenSSL's.
std::string reference_sha256(std::string_view data) {
  qmz_common::ensure_sodium();
  unsigned char md[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(md, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // Two digits for each of the 32 bytes and one place for the terminating NUL that sodium_bin2hex
  // writes: 65 in all.
  char hex[2 * sizeof md + 1];
  sodium_bin2hex(hex, sizeof hex, md, sizeof md);
  return hex;
}

class Sha256File : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time off each other's file.
    path = fs::temp_directory_path() / fmt::format("vantorel-hash-{}", ::getpid());
  }
  void TearDown() override {
    if (fd >= 0) ::close(fd);
    fs::remove(path);
  }
  void open_with(std::string_view data) {
    // The temporary stream is destroyed at the end of this statement, which flushes the data
    // before the file is opened for reading.
    std::ofstream(path, std::ios::binary) << data;
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
  }
  fs::path path;
  int fd = -1;
};

TEST_F(Sha256File, ComparesWithTheNormalisedExpectation) {
  // Larger than the read buffer and not a multiple of it.
  std::string data(3 * kReadBufferSize + 5, '\0');
  // 253 does not divide the buffer size (8192 % 253 is 96), so successive reads hold different
  // bytes and a repeated or swapped block would change the digest.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 253);
  open_with(data);
  const std::string digest = reference_sha256(data);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& expected : {digest, upper + "\n", " \t" + digest + "\r\n "}) {
    ASSERT_EQ(::lseek(fd, 100, SEEK_SET), 100);  // hashed from the start all the same
    auto r = sha256_file(fd, expected);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->kind, Kind::Match);
    EXPECT_EQ(r->expected, digest);
    EXPECT_EQ(r->actual, digest);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
  }
  const std::string other = reference_sha256("other");
  auto r = sha256_file(fd, other);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, Kind::Mismatch);
  EXPECT_EQ(r->expected, other);
  EXPECT_EQ(r->actual, digest);
}

TEST_F(Sha256File, HashesAnEmptyFile) {
  open_with("");
  auto r = sha256_file(fd, "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, Kind::Match);
}

TEST_F(Sha256File, AMalformedExpectationDoesNotTouchTheFile) {
  // The variants are 63 digits, 65 digits, 64 characters ending in 'g', nothing, 64 characters
  // with a space inside, and a "0x" prefix within 64 characters.
  const std::string digest = reference_sha256("x");
  // An invalid descriptor: any read or seek would fail.
  for (const std::string& expected : {digest.substr(1), digest + "0", digest.substr(1) + "g", std::string(),
                                      digest.substr(0, 32) + " " + digest.substr(33), "0x" + digest.substr(2)}) {
    auto r = sha256_file(-1, expected);
    ASSERT_TRUE(r) << expected;
    EXPECT_EQ(r->kind, Kind::Malformed) << expected;
  }
}

TEST_F(Sha256File, ReturnsAReadError) {
  // A directory can be opened read-only and rewound, but reading it fails with EISDIR, which gets
  // past the first seek to the read itself.
  fd = ::open(fs::temp_directory_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto r = sha256_file(fd, reference_sha256("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code(), EISDIR);
  // Closes the directory and leaves -1 whatever close returns, so TearDown does not close the same
  // number again.
  fd = -1 + 0 * ::close(fd);
}

}  // namespace
}  // namespace libvantorel::update_hash
