// Update checks of the library:
//   update-constants                      the code host, release prefix, key id, key and
//                                         the version service's address
//   release-url URL                       the release id and version of a release URL
//   update-verify METADATA SIG RELEASE_ID [--key HEX]
//                                         the signed metadata files of a release, checked
//                                         as the scheduler checks them; --key verifies with
//                                         another public key under the built key id
//   update-allowlist URL                  whether a download URL is allowed
//   sha256-file PATH EXPECTED             a file's digest against an expected one
//   update-metadata RELEASE_URL           the verified update of a release, fetched over
//                                         HTTPS as the scheduler fetches it
//   update-download URL DEST SIZE SHA256  the verified download of an image to DEST
//                                         ("ok"); warn lines on standard error
// Errors go to standard error (with their cause on a second line) and exit with 1.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "libs/port/fd/fd.h"
#include "libs/port/fs/fs.h"
#include "libs/qmz_common/src/json/codec.h"
#include "libs/qmz_common/src/log/log.h"
#include "src/update_hash/update_hash.h"
#include "src/updater/download/download.h"
#include "src/updater/update_metadata/update_metadata.h"
#include "build_settings.h"
#include "tools/vantorel-dev/command.h"
#include "tools/vantorel-dev/hex.h"
#include "tools/vantorel-dev/number.h"

namespace vantorel_dev {

namespace {

namespace updater = libvantorel::updater;

int print_error(const updater::UpdateError& e) {
  std::fprintf(stderr, "%s\n", e.message().c_str());
  if (e.cause()) std::fprintf(stderr, "caused by: %s\n", e.cause()->message().c_str());
  return 1;
}
int print_error(const qmz_common::Error& e) {
  std::fprintf(stderr, "%s\n", e.message().c_str());
  return 1;
}

std::string hex_of(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (const auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

int update_constants(Args args) {
  if (!args.empty()) return usage_error("update-constants");
  std::printf("code-host %s\n", build_settings::kCodeHost);
  std::printf("release-prefix https://%s/vantorel/vantorel/releases/download/\n",
              build_settings::kCodeHost);
  std::printf("key-id %s\n", std::string(updater::UPDATE_KEY_ID).c_str());
  std::printf("public-key %s\n", hex_of(updater::TRUSTED_UPDATE_KEYS[0].public_key).c_str());
  std::printf("version-url %s\n", build_settings::kVersionUrl);
  return 0;
}

int release_url(Args args) {
  if (args.size() != 1) return usage_error("release-url URL");
  auto id = updater::check_release_url(args[0]);
  if (!id) return print_error(id.error());
  auto version = updater::parse_release_version(*id);
  if (!version) return print_error(version.error());
  std::printf("release-id %s\nversion %s\n", id->c_str(), version->c_str());
  return 0;
}

int update_verify(Args args) {
  constexpr std::string_view usage = "update-verify METADATA SIG RELEASE_ID [--key HEX]";
  if (args.size() != 3 && !(args.size() == 5 && args[3] == "--key")) return usage_error(usage);
  const std::string_view release_id = args[2];
  auto version = updater::parse_release_version(release_id);
  if (!version) return print_error(version.error());
  auto expected = updater::release_expectations(release_id, *version, {"macos", "aarch64", "dmg"});
  if (args.size() == 5) {
    const HexBytes key = parse_hex_line(args[4]);
    if (!key.error.empty() || key.bytes.size() != 32) {
      std::fprintf(stderr, "--key wants 64 hexadecimal digits\n");
      return usage_error(usage);
    }
    updater::TrustedUpdateKey trusted{updater::UPDATE_KEY_ID, "ed25519", {}};
    std::copy(key.bytes.begin(), key.bytes.end(), trusted.public_key.begin());
    expected.trusted_keys = {trusted};
  }
  auto metadata = port::read_regular_file(std::string(args[0]));
  if (!metadata) return print_error(metadata.error());
  auto signature = port::read_regular_file(std::string(args[1]));
  if (!signature) return print_error(signature.error());
  auto verified = updater::verify_update_metadata(*metadata, *signature, expected);
  if (!verified) return print_error(verified.error());
  std::printf("%s\n", qmz_common::json::to_json(*verified).c_str());
  return 0;
}

int update_allowlist(Args args) {
  if (args.size() != 1) return usage_error("update-allowlist URL");
  const bool allowed = updater::check_update_url_allowlist(args[0]);
  std::printf("%s\n", allowed ? "allowed" : "refused");
  return allowed ? 0 : 1;
}

int sha256_file(Args args) {
  if (args.size() != 2) return usage_error("sha256-file PATH EXPECTED");
  const std::string path(args[0]);
  port::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return print_error(qmz_common::Error::from_errno(errno, fmt::format("open {}", path)));
  using Kind = libvantorel::update_hash::Sha256Outcome::Kind;
  auto outcome = libvantorel::update_hash::sha256_file(fd.get(), args[1]);
  if (!outcome) return print_error(outcome.error());
  switch (outcome->kind) {
    case Kind::Match: std::printf("match\n"); return 0;
    case Kind::Malformed: std::printf("malformed\n"); return 1;
    case Kind::Mismatch:
      std::printf("mismatch %s %s\n", outcome->expected.c_str(), outcome->actual.c_str());
      return 1;
  }
  return 1;
}

int update_metadata(Args args) {
  if (args.size() != 1) return usage_error("update-metadata RELEASE_URL");
  auto verified = updater::fetch_verified_update_metadata(args[0], {"macos", "aarch64", "dmg"});
  if (!verified) return print_error(verified.error());
  std::printf("%s\n", qmz_common::json::to_json(*verified).c_str());
  return 0;
}

int update_download(Args args) {
  constexpr std::string_view usage = "update-download URL DEST SIZE SHA256";
  if (args.size() != 4) return usage_error(usage);
  const auto size = parse_number<std::uint64_t>(args[2]);
  if (!size) return usage_error(usage);
  auto done = libvantorel::updater::download_update_file(args[0], std::string(args[1]), *size, args[3]);
  if (!done) return print_error(done.error());
  std::printf("ok\n");
  return 0;
}

const Register constants_cmd{"update-constants", "update-constants", update_constants};
const Register release_url_cmd{"release-url", "release-url URL", release_url};
const Register verify_cmd{"update-verify", "update-verify METADATA SIG RELEASE_ID [--key HEX]",
                          update_verify};
const Register allowlist_cmd{"update-allowlist", "update-allowlist URL", update_allowlist};
const Register sha256_cmd{"sha256-file", "sha256-file PATH EXPECTED", sha256_file};
const Register metadata_cmd{"update-metadata", "update-metadata RELEASE_URL", update_metadata,
                            {.log_levels = "warn"}};
const Register download_cmd{"update-download", "update-download URL DEST SIZE SHA256", update_download,
                            {.log_levels = "warn"}};

}  // namespace

}  // namespace vantorel_dev
