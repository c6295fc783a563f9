// What an update may be taken from: release URLs of the product's own repository
// ("/vantorel/vantorel" on the build's CODE_HOST), their release ids and versions,
// and the signed metadata of a release ("vantorel-update.json" with its detached
// Ed25519 signature "vantorel-update.json.sig") that names the one artifact to
// install. Everything here is a pure check of texts and bytes; nothing logs, and
// every failure is an UpdateError with its fixed message ("invalid update metadata
// signature", ...) and, where a reader, decoder or parser failed, that error as its
// cause.
//
// The three JSON records are read strictly: every member required, a member given
// twice refused, other members skipped, the array form in field order with exactly as
// many elements, integers non-negative and in range (no fraction, exponent or "-0"),
// nothing but white space after the value.
//
// The signed message is UPDATE_METADATA_LABEL followed by the metadata bytes exactly
// as downloaded. libsodium is initialised once per process for the check; when that
// fails, every later check fails too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/qmz_common/src/error/error.h"
#include "libs/qmz_common/src/json/codec.h"
#include "src/updater/update_request/update_request.h"

namespace libvantorel::updater {

class UpdateError {
 public:
  explicit UpdateError(std::string message) : message_(std::move(message)) {}
  UpdateError(std::string message, qmz_common::Error cause)
      : message_(std::move(message)), cause_(std::move(cause)) {}
  // An error of another layer (a parser's, a download's) passed on as it is.
  static UpdateError from(const qmz_common::Error& error) { return UpdateError(error.message()); }

  // What the error displays.
  const std::string& message() const noexcept { return message_; }
  const std::optional<qmz_common::Error>& cause() const noexcept { return cause_; }

 private:
  std::string message_;
  std::optional<qmz_common::Error> cause_;
};

template <class T = void>
using UpdateResult = std::expected<T, UpdateError>;

// ---- Records -------------------------------------------------------------------------

// The detached-signature sidecar.
struct UpdateSignature {
  std::uint32_t schema_version = 0;
  std::string algorithm;
  std::string key_id;
  std::string signature;  // padded standard base64 of 64 bytes
};

// One downloadable file of a release.
struct UpdateArtifact {
  std::string platform;
  std::string arch;
  std::string format;
  std::string url;
  std::string file_name;
  std::uint64_t size = 0;
  std::string sha256;
};

// The metadata document.
struct UpdateMetadata {
  std::uint32_t schema_version = 0;
  std::string app;
  std::string package_id;
  std::string version;
  std::string release_id;
  std::string published_at;
  std::string signature_key_id;
  std::vector<UpdateArtifact> artifacts;
};

// An integer that must be written as a non-negative JSON integer in range.
template <class T>
struct NonNegativeInteger {
  static void write(std::string& out, T v) { qmz_common::json::write_uint(out, v); }
  static qmz_common::json::Status read(qmz_common::json::ValueRef in, T& out) {
    // Negative integers and "-0" read as signed.
    if (in.kind() == qmz_common::json::Kind::Int)
      return qmz_common::json::invalid_value(in, qmz_common::json::integer_name<T>());
    return qmz_common::json::Codec<T>::read(in, out);
  }
};

constexpr auto json_record(const UpdateSignature*) {
  using R = UpdateSignature;
  namespace j = qmz_common::json;
  return j::record("UpdateSignature",
                   j::field<NonNegativeInteger<std::uint32_t>>("schema_version", &R::schema_version),
                   j::field("algorithm", &R::algorithm), j::field("key_id", &R::key_id),
                   j::field("signature", &R::signature));
}
constexpr auto json_record(const UpdateArtifact*) {
  using R = UpdateArtifact;
  namespace j = qmz_common::json;
  return j::record("UpdateArtifact", j::field("platform", &R::platform),
                   j::field("arch", &R::arch), j::field("format", &R::format),
                   j::field("url", &R::url), j::field("file_name", &R::file_name),
                   j::field<NonNegativeInteger<std::uint64_t>>("size", &R::size),
                   j::field("sha256", &R::sha256));
}
constexpr auto json_record(const UpdateMetadata*) {
  using R = UpdateMetadata;
  namespace j = qmz_common::json;
  return j::record("UpdateMetadata",
                   j::field<NonNegativeInteger<std::uint32_t>>("schema_version", &R::schema_version),
                   j::field("app", &R::app), j::field("package_id", &R::package_id),
                   j::field("version", &R::version), j::field("release_id", &R::release_id),
                   j::field("published_at", &R::published_at),
                   j::field("signature_key_id", &R::signature_key_id),
                   j::field("artifacts", &R::artifacts));
}

// ---- Keys and expectations -----------------------------------------------------------

struct TrustedUpdateKey {
  std::string_view key_id;
  std::string_view algorithm;
  std::array<std::uint8_t, 32> public_key;
};

inline constexpr std::string_view UPDATE_KEY_ID = "2026-ed25519-main";
// The build's update-signing key (VANTOREL_UPDATE_KEY) under UPDATE_KEY_ID.
extern const std::array<TrustedUpdateKey, 1> TRUSTED_UPDATE_KEYS;

// 28 bytes, ending in one line feed.
inline constexpr std::string_view UPDATE_METADATA_LABEL = "Vantorel update metadata v1\n";
inline constexpr std::size_t MAX_METADATA_SIDECAR_SIZE = 1048576;
inline constexpr std::string_view UPDATE_METADATA_FILE_NAME = "vantorel-update.json";
inline constexpr std::string_view UPDATE_PACKAGE_ID = "vantorel";

struct UpdateSelector {
  std::string platform;
  std::string arch;
  std::string format;
};

struct UpdateExpectations {
  std::string version;
  std::string release_id;
  UpdateSelector selector;
  std::string package_id;
  std::vector<TrustedUpdateKey> trusted_keys;
  std::string release_prefix;
};

struct VerifiedUpdate {
  std::string version;
  std::string url;
  std::string file_name;
  std::string sha256;  // as written in the metadata
  std::uint64_t size = 0;
};

constexpr auto json_record(const VerifiedUpdate*) {
  using R = VerifiedUpdate;
  namespace j = qmz_common::json;
  return j::record("VerifiedUpdate", j::field("version", &R::version), j::field("url", &R::url),
                   j::field("file_name", &R::file_name), j::field("sha256", &R::sha256),
                   j::field<NonNegativeInteger<std::uint64_t>>("size", &R::size));
}

// "https://" CODE_HOST "/vantorel/vantorel/releases/download/" R "/".
std::string release_download_prefix(std::string_view release_id);
// What the metadata of release R with version V must say: the package "vantorel",
// TRUSTED_UPDATE_KEYS and R's download prefix.
UpdateExpectations release_expectations(std::string_view release_id, std::string_view version,
                                        UpdateSelector selector);

// ---- Checks --------------------------------------------------------------------------

// The release id R of "https://CODE_HOST/vantorel/vantorel/releases/tag/R[/]".
UpdateResult<std::string> check_release_url(std::string_view url);
// "v1.4.2" -> "1.4.2": three parts of 0 to 65535, not all zero.
UpdateResult<std::string> parse_release_version(std::string_view release_id);

UpdateResult<VerifiedUpdate> verify_update_metadata(std::string_view metadata,
                                                    std::string_view signature,
                                                    const UpdateExpectations& expected);
// The one artifact for the selector.
UpdateResult<UpdateArtifact> select_update_artifact(const std::vector<UpdateArtifact>& artifacts,
                                                    const UpdateSelector& selector);
// File name, digest text and URL of an artifact, against the release's download prefix.
UpdateResult<> check_update_artifact(const UpdateArtifact& artifact, std::string_view prefix);

// The body of a sidecar, at most MAX_METADATA_SIDECAR_SIZE bytes.
UpdateResult<std::string> download_metadata_sidecar_from(const UpdateGet& get, std::string_view url);
// The verified update of the release that a release URL names: its id and version
// from the URL, then its metadata and signature sidecars, checked against the
// scheduler's expectations for that release.
UpdateResult<VerifiedUpdate> fetch_verified_update_metadata_from(const UpdateGet& get,
                                                                 std::string_view release_url,
                                                                 const UpdateSelector& selector);

// The same over the network: each sidecar through the strict HTTPS client, 30 seconds
// for each whole request.
UpdateResult<std::string> download_metadata_sidecar(std::string_view url);
UpdateResult<VerifiedUpdate> fetch_verified_update_metadata(std::string_view release_url,
                                                            const UpdateSelector& selector);

// Whether a download URL is a plain release asset of the repository on CODE_HOST.
bool check_update_url_allowlist(std::string_view url);
// Not empty, none of "/", "\" and ":", not "." or "..".
bool is_plain_file_name(std::string_view name);

}  // namespace libvantorel::updater

template <>
struct fmt::formatter<libvantorel::updater::UpdateError> : fmt::formatter<std::string_view> {
  auto format(const libvantorel::updater::UpdateError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
