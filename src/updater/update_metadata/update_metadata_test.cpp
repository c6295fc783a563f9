/*
 * Pins down which release URLs, versions, signatures and metadata the updater accepts, and the
 * exact error text where a check gives one. Most tests are tables: helpers build a good input, one
 * thing in it is changed, and the outcome is compared. Signed cases run from metadata_json through
 * Signer, which signs the label plus that text, into signature_json, and both texts then go to
 * verify_update_metadata with expectations(), which trusts the test key. These helpers all
 * describe release v1.4.2, so a change to one has to be carried to the others. The download tests
 * take their bodies from Sidecars in memory and touch no network.
 */
#include "src/updater/update_metadata/update_metadata.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cctype>
#include <map>

#include "build_settings.h"
#include "libs/qmz_common/src/helpers/base64.h"
#include "libs/qmz_common/src/helpers/sodium.h"

namespace libvantorel::updater {
namespace {

// Taken from the build settings, so the URLs in the tables follow whatever host the tree is
// configured for. The refused hosts are derived from it as well, for example by appending
// ".evil.example".
const std::string kHost = build_settings::kCodeHost;

// The rest is appended as it is, with no escaping, so that a case can put dot segments, percent
// escapes, a query or a fragment into the URL.
std::string tag_url(std::string_view rest) {
  return fmt::format("https://{}/vantorel/vantorel/releases/tag/{}", kHost, rest);
}
std::string download_url(std::string_view rest) {
  return fmt::format("https://{}/vantorel/vantorel/releases/download/{}", kHost, rest);
}

// ---- Release URLs and versions -------------------------------------------------------

TEST(CheckReleaseUrl, GivesTheReleaseIdOrTheRefusal) {
  struct Case {
    std::string url;
    bool ok;
    std::string_view text;  // the id; or the message, followed by ": {url}" when it is ours
  };
  const std::string not_github = "Update URL is not a GitHub HTTPS release URL";
  const std::string port = "Update URL must not contain credentials or an explicit port";
  const std::string query = "Update URL must not contain query or fragment";
  const std::string not_tag = "Update URL is not a Vantorel release tag URL";
  const std::string no_id = "Update URL has no release id";
  // Host and scheme are matched without regard to case, while the path is not:
  // "/vantorel/Vantorel/" is among the refusals below. The cast to unsigned char is needed because
  // toupper is undefined for negative char values.
  const std::string upper_host = [] {
    std::string h = kHost;
    for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return h;
  }();
  // Dot segments are resolved before the path is judged: "x/../v1.4.2" ends as "v1.4.2" and
  // passes, whereas ".." climbs out of "tag/" and is no tag URL, also when written "%2e%2E". One
  // trailing slash is tolerated, two are not. An "@" with nothing before it counts as no
  // credentials, but ":443" and a bare ":" are refused although they lead to the same port as no
  // port at all.
  const Case cases[] = {
      {tag_url("v1.4.2"), true, "v1.4.2"},
      {tag_url("v1.4.2/"), true, "v1.4.2"},
      {tag_url("./v1.4.2"), true, "v1.4.2"},
      {tag_url("x/../v1.4.2"), true, "v1.4.2"},
      {fmt::format("HTTPS://{}/vantorel/vantorel/releases/tag/v1.4.2", upper_host), true, "v1.4.2"},
      {fmt::format("https://@{}/vantorel/vantorel/releases/tag/v1", kHost), true, "v1"},
      {tag_url("V1.4.2-rc1_x"), true, "V1.4.2-rc1_x"},
      {tag_url("v1.4.2/x"), false, not_tag},
      {tag_url("v1.4.2//"), false, not_tag},
      {tag_url(".."), false, not_tag},
      {tag_url("%2e%2E"), false, not_tag},
      {fmt::format("https://{}/vantorel/Vantorel/releases/tag/v1", kHost), false, not_tag},
      {fmt::format("https://{}/vantorel/vantorel/releases/download/v1", kHost), false, not_tag},
      {fmt::format("https://{}/", kHost), false, not_tag},
      {tag_url(""), false, no_id},
      {tag_url("v1%20"), false, no_id},
      {tag_url("v1%2F2"), false, no_id},
      {tag_url("v1.4.2?x=1"), false, query},
      {tag_url("v1.4.2?"), false, query},
      {tag_url("v1.4.2#top"), false, query},
      {fmt::format("https://{}:443/vantorel/vantorel/releases/tag/v1", kHost), false, port},
      {fmt::format("https://{}:/vantorel/vantorel/releases/tag/v1", kHost), false, port},
      {fmt::format("https://{}:8443/vantorel/vantorel/releases/tag/v1", kHost), false, port},
      {fmt::format("https://me@{}/vantorel/vantorel/releases/tag/v1", kHost), false, port},
      {fmt::format("https://me:pw@{}/vantorel/vantorel/releases/tag/v1", kHost), false, port},
      {fmt::format("https://:pw@{}/vantorel/vantorel/releases/tag/v1", kHost), false, port},
      {fmt::format("http://{}/vantorel/vantorel/releases/tag/v1", kHost), false, not_github},
      {fmt::format("https://{}.evil.example/vantorel/vantorel/releases/tag/v1", kHost), false, not_github},
      {fmt::format("https://{}@evil.example/vantorel/vantorel/releases/tag/v1", kHost), false, not_github},
      {fmt::format("https:{}/vantorel/vantorel/releases/tag/v1", kHost), false, "empty host"},
      {fmt::format("https://evil.example\\@{}/vantorel/vantorel/releases/tag/v1", kHost),
       false, "backslash in URL"},
      {fmt::format("{}/vantorel/vantorel/releases/tag/v1", kHost), false, "relative URL without a base"},
  };
  // ASSERT_ macros return from the whole test, so the first case that fails them hides the ones
  // after it; the trace names the URL it stopped at.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto id = check_release_url(c.url);
    if (c.ok) {
      ASSERT_TRUE(id) << id.error().message();
      EXPECT_EQ(*id, c.text);
      continue;
    }
    // Has to come before error() is read, since reading the error of an expected that holds a
    // value is undefined.
    ASSERT_FALSE(id);
    // The parser's own errors come without the URL.
    const std::string expected = c.text.starts_with("Update URL")
                                     ? fmt::format("{}: {}", c.text, c.url)
                                     : std::string(c.text);
    // Comparing the whole text also fixes the order of the checks wherever a URL breaks several
    // rules at once.
    EXPECT_EQ(id.error().message(), expected);
  }
}

// The version is the id's own text less one lower-case "v", not numbers printed again:
// "v000.0.00001" gives "000.0.00001". The range applies to a part's value and not to its length,
// so the five digits of "00001" are fine while 65536 is one too many.
TEST(ParseReleaseVersion, KeepsStableDisplayVersions) {
  const std::pair<std::string_view, std::string_view> good[] = {
      {"v1.4.2", "1.4.2"}, {"1.4.2", "1.4.2"},         {"01.4.2", "01.4.2"},
      {"v0.0.1", "0.0.1"}, {"65535.65535.65535", "65535.65535.65535"},
      {"v000.0.00001", "000.0.00001"},
  };
  for (const auto& [id, version] : good) {
    auto v = parse_release_version(id);
    ASSERT_TRUE(v) << id << ": " << v.error().message();
    EXPECT_EQ(*v, version);
  }
  // The last entry does not fit in 64 bits either (about 1.0e20 against 1.8e19), so a parser that
  // let the number wrap could take it for a small one. An empty part, a sign, a space or a fourth
  // part is refused rather than skipped.
  const std::string_view not_stable[] = {"1.4",   "1.4.2-rc1", "V1.4.2", "1.4.65536", "vv1.4.2",
                                         "",      "v",         "1..2",   "1.4.2.",    " 1.4.2",
                                         "+1.4.2", "1.4.2.0",  "1.4.x",  "1.4.99999999999999999999"};
  for (const auto id : not_stable) {
    auto v = parse_release_version(id);
    ASSERT_FALSE(v) << id;
    EXPECT_EQ(v.error().message(), fmt::format("Release id is not a stable display version: {}", id));
  }
  // All-zero ids are well formed and in range, so they get a message of their own; padding such as
  // "v00.000.0" does not get round the rule.
  for (const auto id : {"0.0.0", "v0.0.0", "v00.000.0"}) {
    auto v = parse_release_version(id);
    ASSERT_FALSE(v) << id;
    EXPECT_EQ(v.error().message(), fmt::format("Release id has invalid display version: {}", id));
  }
}

// ---- The allow-list ------------------------------------------------------------------

TEST(UpdateUrlAllowlist, AdmitsOnlyPlainReleaseAssets) {
  // The release segment need not look like a version here: "anything/x" passes. An escaped
  // backslash, "%5C", is admitted as part of the name, while a literal one is refused below.
  const std::string allowed[] = {
      download_url("v1.4.2/Vantorel-1.4.2-aarch64.dmg"),
      download_url("anything/x"),
      download_url("v1/a%5Cb"),
  };
  for (const auto& url : allowed) EXPECT_TRUE(check_update_url_allowlist(url)) << url;
  const std::string refused[] = {
      fmt::format("HTTPS://{}/vantorel/vantorel/releases/download/v1/a.dmg", kHost),
      fmt::format("http://{}/vantorel/vantorel/releases/download/v1/a.dmg", kHost),
      fmt::format("https://{}:443/vantorel/vantorel/releases/download/v1/a.dmg", kHost),
      fmt::format("https://me@{}/vantorel/vantorel/releases/download/v1/a.dmg", kHost),
      fmt::format("https://{}.evil.example/vantorel/vantorel/releases/download/v1/a.dmg", kHost),
      fmt::format("https://{}/evil/vantorel/releases/download/v1/a.dmg", kHost),
      fmt::format("https://{}/vantorel/vantorel/releases/tag/v1/a.dmg", kHost),
      download_url("v1/a.dmg?x=1"),
      download_url("v1/a.dmg#x"),
      download_url("v1/a.dmg/"),
      download_url("v1/"),
      download_url("/a.dmg"),
      download_url("v1/sub/a.dmg"),
      download_url("a.dmg"),
      download_url("v1/a:b"),
      download_url("v1/a\\b"),
      download_url("v1/.."),
      download_url("v1/%2e%2e"),
      download_url("v1/../../../../../other/vantorel/releases/download/v1/a.dmg"),
  };
  for (const auto& url : refused) EXPECT_FALSE(check_update_url_allowlist(url)) << url;
}

TEST(IsPlainFileName, RefusesSeparatorsAndDots) {
  // Dots are refused only when the whole name is "." or "..", so "..." and ".hidden" pass. A space
  // passes too, although the file name check on artifacts turns "a b" down; the two rules are not
  // interchangeable.
  for (const auto name : {"a.dmg", "...", ".hidden", "a b", "ä"}) EXPECT_TRUE(is_plain_file_name(name)) << name;
  for (const auto name : {"", ".", "..", "a/b", "a\\b", "c:d", "/"})
    EXPECT_FALSE(is_plain_file_name(name)) << name;
}

// The release id keeps its "v" and the version does not, and the metadata has to match each in its
// own form. The prefix ends in a slash, so "v1.4.2/" cannot also match a release called "v1.4.20".
TEST(ReleaseExpectations, AreTheSchedulersForTheRelease) {
  auto e = release_expectations("v1.4.2", "1.4.2", {"macos", "aarch64", "dmg"});
  EXPECT_EQ(e.version, "1.4.2");
  EXPECT_EQ(e.release_id, "v1.4.2");
  EXPECT_EQ(e.package_id, "vantorel");
  EXPECT_EQ(e.release_prefix, download_url("v1.4.2/"));
  ASSERT_EQ(e.trusted_keys.size(), 1u);
  EXPECT_EQ(e.trusted_keys[0].key_id, "2026-ed25519-main");
  EXPECT_EQ(e.trusted_keys[0].algorithm, "ed25519");
  EXPECT_EQ(e.trusted_keys[0].public_key, TRUSTED_UPDATE_KEYS[0].public_key);
  // The label is part of every signed message, so a changed byte in it, even the line feed at its
  // end, would make existing signatures fail.
  EXPECT_EQ(UPDATE_METADATA_LABEL.size(), 28u);
}

// ---- Signed metadata -----------------------------------------------------------------

// An Ed25519 key from a fixed seed: first, first + 1, ...
struct Signer {
  // libsodium has to be initialised before its first use. The same seed yields the same key pair
  // on every run: 0x00 gives the bytes 0 to 31, and 0x42 gives 66 to 97, hence a different key.
  // The libsodium call writes 32 and 64 bytes through bare pointers, so the sizes of pk and sk
  // must stay as they are.
  explicit Signer(std::uint8_t first) {
    qmz_common::ensure_sodium();
    std::array<std::uint8_t, 32> seed;
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(first + i);
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  }
  // Signs the label followed by the metadata, the same message the verifier puts together; signing
  // the metadata alone would give a signature it refuses. The null argument drops the length
  // output, which is not needed because a detached Ed25519 signature is 64 bytes.
  std::array<std::uint8_t, 64> raw(std::string_view metadata) const {
    const std::string message = std::string(UPDATE_METADATA_LABEL) + std::string(metadata);
    std::array<std::uint8_t, 64> sig;
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), sk.data());
    return sig;
  }
  // 64 bytes become 88 characters: 86 that carry data and "==" at the end. Several refusal cases
  // cut or replace text at these positions.
  std::string base64(std::string_view metadata) const {
    const auto sig = raw(metadata);
    return qmz_common::base64_encode(sig);
  }
  std::array<std::uint8_t, 32> pk;
  std::array<std::uint8_t, 64> sk;
};

// Created on first use and then shared, so signatures and the trusted key in expectations() come
// from one pair. The fetch test also compares this public key with the one built in.
const Signer& test_signer() {
  static const Signer s(0x00);
  return s;
}

// The texts go in without JSON escaping, which lets a case pass a backslash and an "n" that the
// JSON reader turns into a line break inside the signature. The order of the members matters to
// callers of replaced: the first ":1" has to be the schema version.
std::string signature_json(std::string_view b64, std::string_view key_id = UPDATE_KEY_ID) {
  return fmt::format(R"({{"schema_version":1,"algorithm":"ed25519","key_id":"{}","signature":"{}"}})",
                     key_id, b64);
}

// 64 hex digits. Cases drop the first digit or swap in a non-hex letter to get a digest that is
// refused.
constexpr std::string_view kSha = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// The URL is built from the same file name under release v1.4.2, so the two agree until a case
// changes one of them.
std::string artifact_json(std::string_view platform, std::string_view file_name,
                          std::string_view url = {}) {
  return fmt::format(
      R"({{"platform":"{}","arch":"aarch64","format":"dmg","url":"{}","file_name":"{}","size":1234,"sha256":"{}"}})",
      platform, url.empty() ? download_url(fmt::format("v1.4.2/{}", file_name)) : std::string(url),
      file_name, kSha);
}

// The metadata of release v1.4.2: one image for this machine and one for another.
std::string metadata_json() {
  // The macOS artifact comes first on purpose for the cases: replaced touches the first match, so
  // "1234" means the size of the artifact that gets selected. The two artifacts share arch and
  // format and differ in platform, which is why renaming "windows" to "macos" is enough to produce
  // two matches.
  return fmt::format(
      R"({{"schema_version":1,"app":"vantorel","package_id":"vantorel","version":"1.4.2",)"
      R"("release_id":"v1.4.2","published_at":"2026-12-01T10:00:00Z",)"
      R"("signature_key_id":"2026-ed25519-main","artifacts":[{},{}]}})",
      artifact_json("macos", "Vantorel-1.4.2-aarch64.dmg"),
      artifact_json("windows", "Vantorel-1.4.2.msi"));
}

// Keeps what release_expectations gives for the release and swaps the key alone, under the same
// key id. The signature tests therefore run whatever key the build carries.
UpdateExpectations expectations() {
  auto e = release_expectations("v1.4.2", "1.4.2", {"macos", "aarch64", "dmg"});
  e.trusted_keys = {{UPDATE_KEY_ID, "ed25519", test_signer().pk}};
  return e;
}

// Changes the first occurrence and leaves later ones alone. A pattern that is not found fails the
// test; otherwise a case could go on with unchanged input and check nothing. EXPECT_ is used
// because ASSERT_ cannot return from a function with a result, and the second test of the position
// keeps replace from throwing on npos.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(VerifyUpdateMetadata, GivesTheSelectedArtifact) {
  const std::string meta = metadata_json();
  auto v = verify_update_metadata(meta, signature_json(test_signer().base64(meta)), expectations());
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->version, "1.4.2");
  EXPECT_EQ(v->url, download_url("v1.4.2/Vantorel-1.4.2-aarch64.dmg"));
  EXPECT_EQ(v->file_name, "Vantorel-1.4.2-aarch64.dmg");
  EXPECT_EQ(v->sha256, kSha);
  EXPECT_EQ(v->size, 1234u);
  // The JSON form follows the member order of the json_record for VerifiedUpdate, with sha256
  // before size, so reordering the fields there changes this text.
  EXPECT_EQ(qmz_common::json::to_json(*v),
            fmt::format(R"({{"version":"1.4.2","url":"{}","file_name":"Vantorel-1.4.2-aarch64.dmg",)"
                        R"("sha256":"{}","size":1234}})",
                        v->url, kSha));
}

// The signature sidecar and the check of the signature itself, in the order of the
// checks: each case breaks one thing of a good pair.
TEST(VerifyUpdateMetadata, RefusesBadSignatures) {
  const std::string meta = metadata_json();
  const std::string good = test_signer().base64(meta);
  // Byte 63 is the top byte of the signature's second half, a little-endian number. 32 (0x20) and
  // 255 set one of its three highest bits and are refused as malformed; 31 (0x1F) sets none, gets
  // past that check and fails at the verification itself.
  auto with_last_byte = [&](std::uint8_t last) {
    auto raw = test_signer().raw(meta);
    raw[63] = last;
    return qmz_common::base64_encode(raw);
  };
  const Signer other(0x42);
  // The cause is expected where a JSON reader or the base64 decoder failed, and absent where the
  // updater's own comparison did.
  struct Case {
    std::string_view what;
    std::string metadata;
    std::string signature;
    std::string_view message;
    bool cause = false;
  };
  // White space around the metadata would not alter its JSON, but the signature covers the raw
  // bytes. For non-canonical bits, character 86 of the base64 holds 2 data bits and 4 that must be
  // zero, and "B" (value 1) sets one of those. An empty signature decodes to 0 bytes and so fails
  // on length, not on base64. 4294967297 would become 1, the supported schema, if it were cut to
  // 32 bits. A bad last byte together with an unknown key shows that the bytes are checked before
  // the key is looked up.
  const Case cases[] = {
      {"changed byte", replaced(meta, "1234", "1235"), signature_json(good),
       "invalid update metadata signature"},
      {"white space around", " " + meta + "\n", signature_json(good),
       "invalid update metadata signature"},
      {"another key", meta, signature_json(other.base64(meta)), "invalid update metadata signature"},
      {"padding removed", meta, signature_json(good.substr(0, good.size() - 2)),
       "invalid update signature base64", true},
      {"url-safe alphabet", meta, signature_json(std::string(86, '-') + "=="),
       "invalid update signature base64", true},
      {"line break inside", meta, signature_json(good.substr(0, 40) + "\\n" + good.substr(40)),
       "invalid update signature base64", true},
      {"non-canonical bits", meta, signature_json(good.substr(0, 85) + "B=="),
       "invalid update signature base64", true},
      {"63 bytes", meta, signature_json(qmz_common::base64_encode(std::vector<std::uint8_t>(63))),
       "invalid update signature length or encoding"},
      {"65 bytes", meta, signature_json(qmz_common::base64_encode(std::vector<std::uint8_t>(65))),
       "invalid update signature length or encoding"},
      {"empty", meta, signature_json(""), "invalid update signature length or encoding"},
      {"last byte 32, unknown key", meta, signature_json(with_last_byte(32), "other-key"),
       "invalid update signature bytes"},
      {"last byte 255", meta, signature_json(with_last_byte(255)), "invalid update signature bytes"},
      {"last byte 31", meta, signature_json(with_last_byte(31)), "invalid update metadata signature"},
      {"key not built in", meta, signature_json(good, "2025-ed25519-old"),
       "unsupported update signature key"},
      {"schema 2", meta, replaced(signature_json(good), ":1,", ":2,"),
       "unsupported update signature schema version"},
      {"algorithm case", meta, replaced(signature_json(good), "ed25519\"", "Ed25519\""),
       "unsupported update signature algorithm"},
      {"not JSON", meta, "sig", "invalid update signature JSON", true},
      {"member missing", meta, replaced(signature_json(good), R"("algorithm":"ed25519",)", ""),
       "invalid update signature JSON", true},
      {"member twice", meta, replaced(signature_json(good), "{", R"({"key_id":"x",)"),
       "invalid update signature JSON", true},
      {"trailing text", meta, signature_json(good) + " x", "invalid update signature JSON", true},
      {"two values", meta, signature_json(good) + signature_json(good),
       "invalid update signature JSON", true},
      {"schema -0", meta, replaced(signature_json(good), ":1", ":-0"),
       "invalid update signature JSON", true},
      {"schema -1", meta, replaced(signature_json(good), ":1", ":-1"),
       "invalid update signature JSON", true},
      {"schema 1.0", meta, replaced(signature_json(good), ":1", ":1.0"),
       "invalid update signature JSON", true},
      {"schema 1e0", meta, replaced(signature_json(good), ":1", ":1e0"),
       "invalid update signature JSON", true},
      {"schema 2^32 + 1", meta, replaced(signature_json(good), ":1", ":4294967297"),
       "invalid update signature JSON", true},
      {"schema as text", meta, replaced(signature_json(good), ":1", ":\"1\""),
       "invalid update signature JSON", true},
      {"array too short", meta, fmt::format(R"([1,"ed25519","{}"])", UPDATE_KEY_ID),
       "invalid update signature JSON", true},
      {"array too long", meta, fmt::format(R"([1,"ed25519","{}","{}",0])", UPDATE_KEY_ID, good),
       "invalid update signature JSON", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto v = verify_update_metadata(c.metadata, c.signature, expectations());
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), c.message);
    EXPECT_EQ(v.error().cause().has_value(), c.cause);
  }
}

TEST(VerifyUpdateMetadata, TakesTheOtherFormsOfTheRecords) {
  const std::string meta = metadata_json();
  const std::string good = test_signer().base64(meta);
  // In turn: the array form in field order, an object with white space around it and an unknown
  // member given twice, and an object with its members reversed. The ban on repeated members
  // covers known ones only. The sidecar's layout is free because the signature covers the metadata
  // and not the sidecar.
  const std::string signatures[] = {
      fmt::format(R"([1,"ed25519","{}","{}"])", UPDATE_KEY_ID, good),
      fmt::format(" \n\t{}\r\n ", replaced(signature_json(good), "{", R"({"comment":[1,{"a":2}],"comment":0,)")),
      fmt::format(R"({{"signature":"{}","key_id":"{}","algorithm":"ed25519","schema_version":1}})",
                  good, UPDATE_KEY_ID),
  };
  for (const auto& sig : signatures) {
    SCOPED_TRACE(sig);
    auto v = verify_update_metadata(meta, sig, expectations());
    ASSERT_TRUE(v) << v.error().message();
  }
  // The metadata as an array, its artifacts one as an object and one as an array, with
  // the largest size; extra members are skipped.
  const std::string array_meta = fmt::format(
      R"([1,"vantorel","vantorel","1.4.2","v1.4.2","","2026-ed25519-main",[{},)"
      R"(["macos","aarch64","dmg","{}","Vantorel.dmg",18446744073709551615,"{}"]]])",
      replaced(artifact_json("linux", "a.deb"), "{", R"({"extra":null,)"),
      download_url("v1.4.2/Vantorel.dmg"), std::string(64, 'A'));
  // The rewritten text needs a signature of its own, as a different layout means different bytes.
  // It also shows that an empty published_at is accepted, that a size may reach 2^64 - 1, and that
  // an upper-case digest passes and is returned in upper case.
  auto v = verify_update_metadata(array_meta, signature_json(test_signer().base64(array_meta)),
                                  expectations());
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->size, 18446744073709551615u);
  EXPECT_EQ(v->sha256, std::string(64, 'A'));
  EXPECT_EQ(v->file_name, "Vantorel.dmg");
}

// The metadata document once its signature holds, in the order of the checks.
TEST(VerifyUpdateMetadata, RefusesMetadataThatDoesNotFitTheRelease) {
  const std::string meta = metadata_json();
  const std::string mac_file = "Vantorel-1.4.2-aarch64.dmg";
  struct Case {
    std::string_view what;
    std::string metadata;
    std::string_view message;
    bool cause = false;
  };
  // The names of all artifacts are checked before one is selected, so a bad name on the Windows
  // entry refuses the update for macOS too. Platforms are compared exactly: "macOS" does not match
  // "macos". The URL is compared as text with the prefix plus the file name, so "v1.4.2/./" is
  // refused though it resolves to the same place, and the other artifact's URL counts as outside
  // the prefix even though it belongs to this release.
  const Case cases[] = {
      {"published_at missing", replaced(meta, R"("published_at":"2026-12-01T10:00:00Z",)", ""),
       "invalid update metadata JSON", true},
      {"version twice", replaced(meta, R"("version":"1.4.2",)", R"("version":"1.4.2","version":"1.4.2",)"),
       "invalid update metadata JSON", true},
      {"size negative", replaced(meta, "1234", "-1"), "invalid update metadata JSON", true},
      {"size -0", replaced(meta, "1234", "-0"), "invalid update metadata JSON", true},
      {"size fraction", replaced(meta, "1234", "1234.0"), "invalid update metadata JSON", true},
      {"size exponent", replaced(meta, "1234", "1.234e3"), "invalid update metadata JSON", true},
      {"size 2^64", replaced(meta, "1234", "18446744073709551616"), "invalid update metadata JSON", true},
      {"artifact member missing", replaced(meta, R"("arch":"aarch64",)", ""),
       "invalid update metadata JSON", true},
      {"artifacts not a list", replaced(meta, "[", "{\"a\":"), "invalid update metadata JSON", true},
      {"trailing comma", replaced(meta, "}]", "},]"), "invalid update metadata JSON", true},
      {"not UTF-8", replaced(meta, "2026-12-01", "2026-12-\xff"), "invalid update metadata JSON", true},
      {"schema 2", replaced(meta, "\"schema_version\":1", "\"schema_version\":2"),
       "unsupported update metadata schema version"},
      {"key id", replaced(meta, R"("signature_key_id":"2026-ed25519-main")", R"("signature_key_id":"x")"),
       "update metadata signature key id mismatch"},
      {"app", replaced(meta, R"("app":"vantorel")", R"("app":"Vantorel")"),
       "update metadata app mismatch"},
      {"package", replaced(meta, R"("package_id":"vantorel")", R"("package_id":"vantorel-beta")"),
       "update metadata package id is not allowed"},
      {"version keeps the v", replaced(meta, R"("version":"1.4.2")", R"("version":"v1.4.2")"),
       "update metadata version mismatch"},
      {"release id", replaced(meta, R"("release_id":"v1.4.2")", R"("release_id":"1.4.2")"),
       "update metadata release id mismatch"},
      {"other platform's name has a space", replaced(meta, "\"Vantorel-1.4.2.msi\"", "\"Vantorel 1.4.2.msi\""),
       "invalid update artifact file name"},
      {"traversing name", replaced(meta, fmt::format("\"file_name\":\"{}\"", mac_file), "\"file_name\":\"../x.dmg\""),
       "invalid update artifact file name"},
      {"name with a slash", replaced(meta, fmt::format("\"file_name\":\"{}\"", mac_file), "\"file_name\":\"a/x.dmg\""),
       "invalid update artifact file name"},
      {"name ..", replaced(meta, "\"file_name\":\"Vantorel-1.4.2.msi\"", "\"file_name\":\"..\""),
       "invalid update artifact file name"},
      {"empty name", replaced(meta, "\"file_name\":\"Vantorel-1.4.2.msi\"", "\"file_name\":\"\""),
       "invalid update artifact file name"},
      {"two matches", replaced(meta, "\"windows\"", "\"macos\""), "multiple matching update artifacts found"},
      {"none matches", replaced(meta, "\"macos\"", "\"macOS\""), "matching update artifact not found"},
      {"no artifacts", replaced(meta, meta.substr(meta.find('[')), "[]}"), "matching update artifact not found"},
      {"short sha256", replaced(meta, kSha, kSha.substr(1)), "invalid update artifact sha256"},
      {"sha256 not hex", replaced(meta, kSha, std::string(63, 'a') + "g"), "invalid update artifact sha256"},
      {"unreadable URL", replaced(meta, download_url("v1.4.2/" + mac_file), "https://a b/"),
       "invalid update artifact URL", true},
      {"URL with query", replaced(meta, download_url("v1.4.2/" + mac_file), download_url("v1.4.2/" + mac_file + "?x")),
       "update artifact URL must not contain query or fragment"},
      {"URL with fragment", replaced(meta, download_url("v1.4.2/" + mac_file), download_url("v1.4.2/" + mac_file + "#")),
       "update artifact URL must not contain query or fragment"},
      {"URL of the other artifact's name", replaced(meta, download_url("v1.4.2/" + mac_file), download_url("v1.4.2/Vantorel-1.4.2.msi")),
       "update artifact URL is outside expected release prefix"},
      {"URL of another release", replaced(meta, download_url("v1.4.2/" + mac_file), download_url("v1.4.1/" + mac_file)),
       "update artifact URL is outside expected release prefix"},
      {"URL through dot segments", replaced(meta, download_url("v1.4.2/" + mac_file), download_url("v1.4.2/./" + mac_file)),
       "update artifact URL is outside expected release prefix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each altered document is signed afresh, so its signature holds and the refusal has to come
    // from the document's content. With the signature of the unaltered text, every case would end
    // in the signature error.
    auto v = verify_update_metadata(c.metadata, signature_json(test_signer().base64(c.metadata)),
                                    expectations());
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), c.message);
    EXPECT_EQ(v.error().cause().has_value(), c.cause);
  }
}

TEST(CheckUpdateArtifact, ChecksInOrder) {
  const std::string prefix = download_url("v1/");
  UpdateArtifact a{"macos", "aarch64", "dmg", prefix + "a.dmg", "a.dmg", 1, std::string(kSha)};
  EXPECT_TRUE(check_update_artifact(a, prefix));
  // The name before the digest, the digest before the URL.
  auto both = a;
  // All three members are broken at once and then repaired one by one, so each message shows which
  // check comes next.
  both.file_name = "a b";
  both.sha256 = "x";
  both.url = "not a url";
  EXPECT_EQ(check_update_artifact(both, prefix).error().message(), "invalid update artifact file name");
  both.file_name = "a.dmg";
  EXPECT_EQ(check_update_artifact(both, prefix).error().message(), "invalid update artifact sha256");
  both.sha256 = kSha;
  EXPECT_EQ(check_update_artifact(both, prefix).error().message(), "invalid update artifact URL");
  // A prefix that does not end a segment: the text matches, the last segment does not.
  auto joined = a;
  // The prefix "v1/x" plus the name "a.dmg" gives "v1/xa.dmg", which equals the URL's text, yet
  // the URL's last segment is "xa.dmg". With a prefix ending in a slash the two comparisons agree,
  // so this case needs the odd prefix to reach the basename check.
  joined.url = download_url("v1/xa.dmg");
  EXPECT_EQ(check_update_artifact(joined, download_url("v1/x")).error().message(),
            "update artifact URL basename mismatch");
}

// ---- Sidecar downloads ---------------------------------------------------------------

// Bodies by URL, served in chunks of at most 1000 bytes; what was asked is kept.
struct Sidecars {
  struct Body {
    std::uint16_t status = 200;
    std::string text;
  };
  // The transparent comparison lets find take the string_view of a request without building a
  // string first.
  std::map<std::string, Body, std::less<>> bodies;
  std::vector<std::string> requested;
  // Bytes handed out over all responses since it was last set to 0.
  std::size_t given = 0;

  // The returned function refers to this object, so the Sidecars must outlive it and stay in
  // place. A URL without a body gives an error, as a failed connection would, while a body with a
  // status other than 200 still gives a response.
  UpdateGet get() {
    return [this](std::string_view url) -> qmz_common::Result<UpdateResponse> {
      requested.emplace_back(url);
      const auto it = bodies.find(url);
      if (it == bodies.end()) return qmz_common::fail("connection refused");
      const std::string_view status_text = it->second.status == 200 ? "200 OK" : "404 Not Found";
      // The position is shared, so copies of the reader go on from the same place, while each new
      // request starts at 0. The text is held by pointer into the map; its entry must stay until
      // reading is over.
      auto offset = std::make_shared<std::size_t>(0);
      const std::string* text = &it->second.text;
      return UpdateResponse{it->second.status, std::string(status_text),
                            [this, text, offset](std::span<std::uint8_t> into) {
                              // Bounded by the room offered, the text left and 1000, so a caller
                              // has to loop to get a longer body. Once the text is used up this
                              // gives 0, which marks the end.
                              const std::size_t n =
                                  std::min({into.size(), text->size() - *offset, std::size_t{1000}});
                              std::copy_n(text->data() + *offset, n, into.data());
                              *offset += n;
                              given += n;
                              return qmz_common::Result<std::size_t>(n);
                            }};
    };
  }
};

TEST(DownloadMetadataSidecar, HoldsAtMostTheLimit) {
  Sidecars s;
  const std::string url = "https://code.example/s";
  // A body of exactly the limit is still accepted.
  s.bodies[url] = {200, std::string(MAX_METADATA_SIDECAR_SIZE, 'a')};
  auto body = download_metadata_sidecar_from(s.get(), url);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(body->size(), MAX_METADATA_SIDECAR_SIZE);

  // With one byte too many the body ends right where reading has to stop; the case with 5000000
  // extra bytes is the one that shows the download gives up early.
  for (const std::size_t extra : {std::size_t{1}, std::size_t{5000000}}) {
    s.bodies[url].text.resize(MAX_METADATA_SIDECAR_SIZE + extra, 'a');
    // The counter runs on across downloads, so it is cleared to measure this one alone.
    s.given = 0;
    body = download_metadata_sidecar_from(s.get(), url);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message(),
              "Update metadata sidecar exceeds maximum allowed size of 1048576 bytes");
    // One byte past the limit is enough to know that the body is too long. The source offers up to
    // 1000 bytes a call, so the caller must narrow its buffer near the end: after 1048 full
    // chunks, 1048000 bytes, it may ask for 577 more and no further.
    EXPECT_EQ(s.given, MAX_METADATA_SIDECAR_SIZE + 1);
  }

  s.bodies[url] = {404, "not here"};
  body = download_metadata_sidecar_from(s.get(), url);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), "Failed to download update metadata sidecar: 404 Not Found");
  body = download_metadata_sidecar_from(s.get(), "https://code.example/other");
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), "connection refused");
}

TEST(FetchVerifiedUpdateMetadata, DownloadsBothSidecarsOfTheRelease) {
  // The fetch takes no expectations from its caller and checks against the built-in key, so a good
  // signature can be made here only if that key is the test signer's.
  if (TRUSTED_UPDATE_KEYS[0].public_key != test_signer().pk)
    GTEST_SKIP() << "the build's update key is not the test key (not a test tree)";
  const std::string meta = metadata_json();
  const std::string meta_url = download_url("v1.4.2/vantorel-update.json");
  const UpdateSelector mac{"macos", "aarch64", "dmg"};
  Sidecars s;
  s.bodies[meta_url] = {200, meta};
  s.bodies[meta_url + ".sig"] = {200, signature_json(test_signer().base64(meta))};
  auto v = fetch_verified_update_metadata_from(s.get(), tag_url("v1.4.2"), mac);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->url, download_url("v1.4.2/Vantorel-1.4.2-aarch64.dmg"));
  // The order counts too: the metadata first, then the same URL with ".sig" appended.
  EXPECT_EQ(s.requested, (std::vector<std::string>{meta_url, meta_url + ".sig"}));

  // The first failure ends it: a refused release URL asks for nothing, a missing
  // metadata file for no signature.
  s.requested.clear();
  // "v1.4" passes as a release URL and fails as a version, so the version is parsed before
  // anything is requested.
  v = fetch_verified_update_metadata_from(s.get(), tag_url("v1.4"), mac);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "Release id is not a stable display version: v1.4");
  EXPECT_TRUE(s.requested.empty());
  s.bodies[meta_url].status = 404;
  v = fetch_verified_update_metadata_from(s.get(), tag_url("v1.4.2"), mac);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "Failed to download update metadata sidecar: 404 Not Found");
  EXPECT_EQ(s.requested, std::vector<std::string>{meta_url});
  // A transport error of the request is passed on.
  s.requested.clear();
  // Release v1.4.1 has no body here. The URL asked for shows that the address is derived from the
  // release id given and not fixed to one release.
  v = fetch_verified_update_metadata_from(s.get(), tag_url("v1.4.1"), mac);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "connection refused");
  EXPECT_EQ(s.requested, std::vector<std::string>{download_url("v1.4.1/vantorel-update.json")});
}

}  // namespace
}  // namespace libvantorel::updater
