/*
 * Hashes what an open descriptor refers to and compares the result with an expected digest text.
 * sha256_file brings the expectation to one spelling and checks its form before any seek or read,
 * then rewinds, streams the content through OpenSSL and rewinds again. The descriptor stays the
 * caller's: its offset moves, but nothing here closes it. Failures travel up as the error side of
 * Result.
 */
#include "src/update_hash/update_hash.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <memory>

#include "libs/port/fs/fs.h"

namespace libvantorel::update_hash {

namespace {

using qmz_common::Result;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string normalised(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Upper-case digits are refused here, so the text has to go through normalised first.
bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<> rewind(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return qmz_common::fail_errno(errno, "seek to the start");
  return {};
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The digest of everything from the current position to the end.
Result<std::string> digest_to_end(int fd) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return qmz_common::fail("SHA-256 is not available");
  std::array<std::uint8_t, kReadBufferSize> buf;
  while (true) {
    auto n = port::read_some(fd, buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), *n);
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> md;
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md.data(), &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // High nibble first: a byte of 0xA7 adds 'a' and then '7', so SHA-256's 32 bytes make 64 digits.
  for (unsigned i = 0; i < len; ++i) {
    hex.push_back(kHex[md[i] >> 4]);
    hex.push_back(kHex[md[i] & 0xf]);
  }
  return hex;
}

}  // namespace

Result<Sha256Outcome> sha256_file(int fd, std::string_view expected) {
  std::string want = normalised(expected);
  if (!is_lower_hex_digest(want)) return Sha256Outcome{};
  if (auto r = rewind(fd); !r) return std::unexpected(r.error());
  auto actual = digest_to_end(fd);
  if (!actual) {
    // The offset goes back to the start after a failed read too; if this seek fails as well, its
    // error replaces the read's.
    if (auto r = rewind(fd); !r) return std::unexpected(r.error());
    return std::unexpected(actual.error());
  }
  if (auto r = rewind(fd); !r) return std::unexpected(r.error());
  // Both sides are lower-case hex by now, so string equality compares the digests.
  const auto kind = *actual == want ? Sha256Outcome::Kind::Match : Sha256Outcome::Kind::Mismatch;
  return Sha256Outcome{kind, std::move(want), std::move(*actual)};
}

}  // namespace libvantorel::update_hash
