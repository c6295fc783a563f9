/*
 * Turns the URL of a release page into a checked description of the one artifact that fits the
 * caller's platform. The release id in the URL gives the version, the expected field values and
 * the address of the metadata and of its signature, which are fetched one after the other under a
 * size limit. The signature is checked over the raw metadata before that text is parsed; then its
 * fields are compared with the expectations and one artifact is chosen and checked. The first
 * failure ends the chain as an UpdateError. A separate check judges a download URL by host and
 * shape alone, without any metadata.
 */
#include "src/updater/update_metadata/update_metadata.h"

#include <sodium.h>

#include <algorithm>

#include "build_settings.h"
#include "libs/qmz_common/src/helpers/base64.h"
#include "libs/qmz_common/src/helpers/version.h"
#include "libs/qmz_common/src/helpers/web_url.h"

namespace libvantorel::updater {

namespace {

constexpr std::string_view kCodeHost = build_settings::kCodeHost;

// Gives -1 for anything but a hexadecimal digit, so callers test the sign. It is constexpr because
// the key is built from a constant with it.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The build checks the setting's form; a wrong one stops the compile here too.
constexpr std::array<std::uint8_t, 32> build_update_key() {
  constexpr std::string_view hex = build_settings::kUpdateKeyHex;
  static_assert(hex.size() == 64, "VANTOREL_UPDATE_KEY must be 64 hexadecimal digits");
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    // Two digits make one byte, the high half first: "a3" gives 10 * 16 + 3 = 163.
    const int hi = hex_value(hex[2 * i]);
    const int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) throw "VANTOREL_UPDATE_KEY must be hexadecimal";  // compile-time error
    key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return key;
}

// Returning std::unexpected lets one helper serve functions with different result types.
std::unexpected<UpdateError> refuse(std::string message) {
  return std::unexpected(UpdateError(std::move(message)));
}
std::unexpected<UpdateError> refuse(std::string message, qmz_common::Error cause) {
  return std::unexpected(UpdateError(std::move(message), std::move(cause)));
}

// Keeps empty parts: "a//b" gives "a", "" and "b", a separator at the end gives a last empty part,
// and an empty text gives one empty part, so the result has at least one element. The parts are
// views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// The path's segments after its leading "/".
std::vector<std::string_view> path_segments(std::string_view path) {
  // Without this the leading slash would put an empty segment first and shift the indexes that
  // callers compare.
  if (path.starts_with('/')) path.remove_prefix(1);
  return split(path, '/');
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// 1 or more of ASCII letters, digits, ".", "-" and "_"; not "." or "..".
bool is_artifact_file_name(std::string_view name) {
  // "." and ".." consist of allowed characters, so they have to be excluded by name.
  if (name.empty() || name == "." || name == "..") return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '.' ||
           c == '-' || c == '_';
  });
}

bool is_sha256_text(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) { return hex_value(c) >= 0; });
}

// The authority of a URL text holds a ":" after its last "@": a port, even an empty or
// default one.
bool authority_names_port(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  return authority.find(':') != std::string_view::npos;
}

// libsodium's initialisation, once per process; its outcome stays.
bool sodium_ready() {
  // The static is initialised once even when threads arrive together. sodium_init gives 0 on its
  // first success, 1 when it was initialised before and -1 on failure, so both good results pass.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

const std::array<TrustedUpdateKey, 1> TRUSTED_UPDATE_KEYS{
    {{UPDATE_KEY_ID, "ed25519", build_update_key()}}};

// Ends in "/", because the metadata name and the artifact names are appended directly.
std::string release_download_prefix(std::string_view release_id) {
  return fmt::format("https://{}/vantorel/vantorel/releases/download/{}/", kCodeHost, release_id);
}

UpdateExpectations release_expectations(std::string_view release_id, std::string_view version,
                                        UpdateSelector selector) {
  // None of these values comes from downloaded data: version and release id are the caller's,
  // package id and keys are constants. That is what makes comparing the metadata with them
  // meaningful.
  return UpdateExpectations{
      .version = std::string(version),
      .release_id = std::string(release_id),
      .selector = std::move(selector),
      .package_id = std::string(UPDATE_PACKAGE_ID),
      .trusted_keys = {TRUSTED_UPDATE_KEYS.begin(), TRUSTED_UPDATE_KEYS.end()},
      .release_prefix = release_download_prefix(release_id),
  };
}

UpdateResult<std::string> check_release_url(std::string_view url) {
  auto parsed = qmz_common::parse_web_url(url);
  if (!parsed) return std::unexpected(UpdateError::from(parsed.error()));
  if (parsed->scheme != "https" || parsed->host != kCodeHost)
    return refuse(fmt::format("Update URL is not a GitHub HTTPS release URL: {}", url));
  if (authority_names_port(url) || parsed->port || !parsed->username.empty() ||
      !parsed->password.empty())
    return refuse(
        fmt::format("Update URL must not contain credentials or an explicit port: {}", url));
  if (parsed->query || parsed->fragment)
    return refuse(fmt::format("Update URL must not contain query or fragment: {}", url));

  const auto segments = path_segments(parsed->path);
  // "/vantorel/vantorel/releases/tag/v1.4.2" splits into five segments. One slash at the end adds
  // an empty sixth, which is accepted; anything further is not.
  const bool shape = (segments.size() == 5 || (segments.size() == 6 && segments[5].empty())) &&
                     segments[0] == "vantorel" && segments[1] == "vantorel" &&
                     segments[2] == "releases" && segments[3] == "tag";
  if (!shape) return refuse(fmt::format("Update URL is not a Vantorel release tag URL: {}", url));
  const std::string_view id = segments[4];
  // The id is put into a download URL as it stands, so separators and "%" are refused to keep it a
  // single, literal path segment.
  if (id.empty() || id == "." || id == ".." || id.find_first_of(" #/?\\%") != std::string_view::npos)
    return refuse(fmt::format("Update URL has no release id: {}", url));
  // Copied, because the segment is a view into the parsed URL, which ends with this function.
  return std::string(id);
}

UpdateResult<std::string> parse_release_version(std::string_view release_id) {
  std::string_view rest = release_id;
  // Drops one "v" at most: "v1.4.2" becomes "1.4.2", while "vv1.4.2" goes on to the version check
  // as "v1.4.2".
  if (rest.starts_with('v')) rest.remove_prefix(1);
  if (!qmz_common::display_version_parts(rest))
    return refuse(fmt::format("Release id is not a stable display version: {}", release_id));
  // A text can have the form of a version and still not yield a positive number, so this is
  // checked separately.
  if (qmz_common::get_version_number(rest) <= 0)
    return refuse(fmt::format("Release id has invalid display version: {}", release_id));
  return std::string(rest);
}

UpdateResult<VerifiedUpdate> verify_update_metadata(std::string_view metadata,
                                                    std::string_view signature,
                                                    const UpdateExpectations& expected) {
  namespace json = qmz_common::json;
  // Nothing vouches for the signature document yet, so its fields serve just to find the key and
  // the signature bytes.
  auto sig = json::from_json<UpdateSignature>(signature);
  if (!sig) return refuse("invalid update signature JSON", std::move(sig.error()));
  if (sig->schema_version != 1) return refuse("unsupported update signature schema version");
  if (sig->algorithm != "ed25519") return refuse("unsupported update signature algorithm");
  const auto bytes = qmz_common::base64_decode(sig->signature);
  if (!bytes)
    return refuse("invalid update signature base64",
                  qmz_common::Error(qmz_common::ErrorKind::InvalidData,
                                    "not canonical padded standard base64"));
  // Encoding the bytes again and comparing the texts leaves one accepted spelling for each
  // signature. The length check comes first and also covers the access to byte 63 below.
  if (bytes->size() != crypto_sign_BYTES || qmz_common::base64_encode(*bytes) != sig->signature)
    return refuse("invalid update signature length or encoding");
  // The high bits of the last byte of S are clear in every canonical signature.
  if ((*bytes)[63] >= 32) return refuse("invalid update signature bytes");
  // The document merely names a key; the key itself comes from the expectations, and id and
  // algorithm must both match.
  const auto key = std::ranges::find_if(expected.trusted_keys, [&](const TrustedUpdateKey& k) {
    return k.key_id == sig->key_id && k.algorithm == sig->algorithm;
  });
  if (key == expected.trusted_keys.end()) return refuse("unsupported update signature key");
  if (!sodium_ready()) return refuse("the cryptography library (libsodium) cannot be initialised");

  // The signed message is the label followed by the metadata's exact bytes. A signature over the
  // bare metadata does not pass, and even a changed blank in the JSON breaks it.
  std::string message;
  message.reserve(UPDATE_METADATA_LABEL.size() + metadata.size());
  message.append(UPDATE_METADATA_LABEL).append(metadata);
  if (crypto_sign_verify_detached(bytes->data(),
                                  reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), key->public_key.data()) != 0)
    return refuse("invalid update metadata signature");

  // Parsed only after the signature has passed, so no field of unverified metadata is acted on.
  auto meta = json::from_json<UpdateMetadata>(metadata);
  if (!meta) return refuse("invalid update metadata JSON", std::move(meta.error()));
  if (meta->schema_version != 1) return refuse("unsupported update metadata schema version");
  // The key id in the signature document is not itself signed; matching it with the one inside the
  // signed metadata ties the two together.
  if (meta->signature_key_id != sig->key_id)
    return refuse("update metadata signature key id mismatch");
  if (meta->app != "vantorel") return refuse("update metadata app mismatch");
  if (meta->package_id != expected.package_id)
    return refuse("update metadata package id is not allowed");
  // Metadata of another release can carry a valid signature too, so version and release id must be
  // those of the release asked for.
  if (meta->version != expected.version) return refuse("update metadata version mismatch");
  if (meta->release_id != expected.release_id) return refuse("update metadata release id mismatch");
  // Looks at the whole list and not just the chosen artifact: one bad name for another platform
  // refuses the metadata altogether.
  if (!std::ranges::all_of(meta->artifacts,
                           [](const UpdateArtifact& a) { return is_artifact_file_name(a.file_name); }))
    return refuse("invalid update artifact file name");
  auto artifact = select_update_artifact(meta->artifacts, expected.selector);
  if (!artifact) return std::unexpected(std::move(artifact.error()));
  if (auto ok = check_update_artifact(*artifact, expected.release_prefix); !ok)
    return std::unexpected(std::move(ok.error()));
  // The artifact is a copy made by the selection, so its strings can be moved out without touching
  // the metadata's list.
  return VerifiedUpdate{
      .version = std::move(meta->version),
      .url = std::move(artifact->url),
      .file_name = std::move(artifact->file_name),
      .sha256 = std::move(artifact->sha256),
      .size = artifact->size,
  };
}

UpdateResult<UpdateArtifact> select_update_artifact(const std::vector<UpdateArtifact>& artifacts,
                                                    const UpdateSelector& selector) {
  const UpdateArtifact* found = nullptr;
  for (const auto& a : artifacts) {
    if (a.platform != selector.platform || a.arch != selector.arch || a.format != selector.format)
      continue;
    // The search goes on after the first match to find a second one; two matches are refused
    // rather than decided by their order in the list.
    if (found) return refuse("multiple matching update artifacts found");
    found = &a;
  }
  if (!found) return refuse("matching update artifact not found");
  return *found;
}

UpdateResult<> check_update_artifact(const UpdateArtifact& artifact, std::string_view prefix) {
  // Checked here as well, since this function can be called on an artifact that did not come
  // through the metadata check.
  if (!is_artifact_file_name(artifact.file_name)) return refuse("invalid update artifact file name");
  if (!is_sha256_text(artifact.sha256)) return refuse("invalid update artifact sha256");
  auto url = qmz_common::parse_web_url(artifact.url);
  if (!url) return refuse("invalid update artifact URL", std::move(url.error()));
  if (url->query || url->fragment)
    return refuse("update artifact URL must not contain query or fragment");
  // Asks for equality and not just for a common start, so an additional path segment or a "../"
  // after the prefix is refused.
  if (artifact.url != fmt::format("{}{}", prefix, artifact.file_name))
    return refuse("update artifact URL is outside expected release prefix");
  // Compares the parser's view of the last segment with the name, in addition to the text
  // comparison above. Without a "/" rfind gives npos, and adding 1 wraps to 0, which takes the
  // whole path.
  if (url->path.substr(url->path.rfind('/') + 1) != artifact.file_name)
    return refuse("update artifact URL basename mismatch");
  return {};
}

UpdateResult<std::string> download_metadata_sidecar_from(const UpdateGet& get, std::string_view url) {
  auto response = get(url);
  if (!response) return std::unexpected(UpdateError::from(response.error()));
  if (!response->success())
    return refuse(fmt::format("Failed to download update metadata sidecar: {}", response->status_text));
  std::string body;
  std::array<std::uint8_t, 8192> buf;
  // Reading one byte beyond the maximum tells a sidecar that just fits from one that is too long,
  // while memory stays bounded.
  auto received = read_body(response->body, MAX_METADATA_SIDECAR_SIZE + 1, buf,
                            [&](std::span<const std::uint8_t> chunk) -> qmz_common::Result<> {
                              // The chunk's bytes are copied out because the buffer is used again
                              // for the next read.
                              body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
                              return {};
                            });
  if (!received) return std::unexpected(UpdateError::from(received.error()));
  if (body.size() > MAX_METADATA_SIDECAR_SIZE)
    return refuse(fmt::format("{} exceeds maximum allowed size of {} bytes",
                              "Update metadata sidecar", MAX_METADATA_SIDECAR_SIZE));
  return body;
}

UpdateResult<VerifiedUpdate> fetch_verified_update_metadata_from(const UpdateGet& get,
                                                                 std::string_view release_url,
                                                                 const UpdateSelector& selector) {
  // The URL and the version are checked before the first request, so a URL that fails here causes
  // no network traffic.
  auto release_id = check_release_url(release_url);
  if (!release_id) return std::unexpected(std::move(release_id.error()));
  auto version = parse_release_version(*release_id);
  if (!version) return std::unexpected(std::move(version.error()));
  auto expected = release_expectations(*release_id, *version, selector);
  const std::string metadata_url = expected.release_prefix + std::string(UPDATE_METADATA_FILE_NAME);
  auto metadata = download_metadata_sidecar_from(get, metadata_url);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  // The signature lies beside the metadata under the same name with ".sig" added, and is not
  // requested when the metadata failed to arrive.
  auto signature = download_metadata_sidecar_from(get, metadata_url + ".sig");
  if (!signature) return std::unexpected(std::move(signature.error()));
  // Both texts are passed on exactly as received, since the signature covers the metadata byte for
  // byte.
  return verify_update_metadata(*metadata, *signature, expected);
}

UpdateResult<std::string> download_metadata_sidecar(std::string_view url) {
  return download_metadata_sidecar_from(strict_sidecar_get, url);
}

UpdateResult<VerifiedUpdate> fetch_verified_update_metadata(std::string_view release_url,
                                                            const UpdateSelector& selector) {
  return fetch_verified_update_metadata_from(strict_sidecar_get, release_url, selector);
}

bool check_update_url_allowlist(std::string_view url) {
  // The text itself must begin with the scheme, host and slash, which rules out a user name or
  // port there as well as spellings that a parser might tidy up. The parsed form is then checked
  // on its own.
  if (!url.starts_with(fmt::format("https://{}/", kCodeHost))) return false;
  auto parsed = qmz_common::parse_web_url(url);
  if (!parsed || parsed->scheme != "https" || parsed->host != kCodeHost) return false;
  if (!parsed->username.empty() || !parsed->password.empty() || parsed->port || parsed->query ||
      parsed->fragment)
    return false;
  const auto segments = path_segments(parsed->path);
  // Exactly six segments, so a slash at the end, which would add a seventh, is refused. The
  // release id just has to be non-empty; it is not compared with any expected release.
  return segments.size() == 6 && segments[0] == "vantorel" && segments[1] == "vantorel" &&
         segments[2] == "releases" && segments[3] == "download" && !segments[4].empty() &&
         is_plain_file_name(segments[5]);
}

// Looser than is_artifact_file_name: it refuses path separators and colons but allows other
// characters, so "a b.dmg" passes here and not there.
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\:") == std::string_view::npos;
}

}  // namespace libvantorel::updater
