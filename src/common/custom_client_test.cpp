/*
 * Signs small JSON texts with a key pair made on the spot and checks what they do to the global
 * settings maps. Most tests go through apply, which signs a text and passes it on with the
 * matching public key, and then look into single maps with in. The refusal tests check the log as
 * well, since a refused text otherwise leaves no trace. The file tests place different kinds of
 * file system entries in the fixture's home folder and pass their paths to the reader.
 */
#include "src/common/custom_client.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "libs/qmz_common/src/config/config_test_support.h"
#include "libs/qmz_common/src/helpers/base64.h"
#include "libs/qmz_common/src/helpers/sodium.h"

namespace libvantorel::common {
namespace {

namespace config = qmz_common::config;
using config::SettingsMap;

// A signing key made for the test run; only its public half reaches the code.
struct TestKey {
  // Sodium has to be initialized before the key pair is made, so the constructor sees to that
  // itself.
  TestKey() {
    qmz_common::ensure_sodium();
    crypto_sign_keypair(pk, sk);
    public_b64 = qmz_common::base64_encode({pk, sizeof pk});
  }
  std::string sign(std::string_view message) const {
    // crypto_sign puts the signature in front of the message, so the output needs room for both.
    // This joined form is what crypto_sign_open expects.
    std::vector<std::uint8_t> out(message.size() + crypto_sign_BYTES);
    unsigned long long n = 0;
    crypto_sign(out.data(), &n, reinterpret_cast<const unsigned char*>(message.data()),
                message.size(), sk);
    return qmz_common::base64_encode({out.data(), static_cast<std::size_t>(n)});
  }
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  std::string public_b64;
};

class CustomClient : public config::testing::ConfigStoreTest {
 protected:
  void apply(std::string_view json) { apply_custom_client_config(key.sign(json), key.public_b64); }
  // Takes the accessor function and not a map, so that a test can name or loop over the maps. An
  // absent key gives nullopt, which keeps it apart from a key stored with an empty value.
  static std::optional<std::string> in(qmz_common::Guarded<SettingsMap>& (*map)(), const std::string& k) {
    const SettingsMap m = map().get();
    auto it = m.find(k);
    if (it == m.end()) return std::nullopt;
    return it->second;
  }
  bool logged(std::string_view text) { return sink_->count(text) > 0; }
  TestKey key;
};

// The rows follow the order of the checks: base64, public key, signature, JSON. The good text
// would change both the name and a forced setting, so a check that let it through would show in
// the comparisons below.
TEST_F(CustomClient, RefusalsLeaveEverythingAsItWas) {
  TestKey other;
  const std::string good = R"({"app-name":"Other","override-settings":{"api-server":"x"}})";
  // The 63-byte row is one byte shorter than a signature alone. The line break inserted into a
  // good text shows that the decoder does not skip white space.
  struct {
    std::string text;
    std::string public_key;
    const char* log;
  } cases[] = {
      {"not base64!", key.public_b64, "Failed to decode custom client config"},
      {key.sign(good).insert(8, "\n"), key.public_b64, "Failed to decode custom client config"},
      {key.sign(good), "c2hvcnQ=", "Failed to parse public key of custom client"},
      {other.sign(good), key.public_b64, "Failed to dec custom client config"},
      {qmz_common::base64_encode(std::vector<std::uint8_t>(63, 1)), key.public_b64,
       "Failed to dec custom client config"},
      {key.sign("[1,2]"), key.public_b64, "Failed to parse custom client config"},
      {key.sign("{\"a\":1} x"), key.public_b64, "Failed to parse custom client config"},
      {key.sign("{\"a\":"), key.public_b64, "Failed to parse custom client config"},
  };
  const SettingsMap forced = config::OVERWRITE_SETTINGS().get();
  for (const auto& c : cases) {
    // Several rows expect the same message, so the log is emptied for each one to keep an earlier
    // entry from satisfying a later row.
    sink_->clear();
    apply_custom_client_config(c.text, c.public_key);
    EXPECT_TRUE(logged(c.log)) << c.log;
    EXPECT_EQ(config::app_name(), "q8Molk");
    EXPECT_EQ(config::OVERWRITE_SETTINGS().get(), forced);
  }
}

TEST_F(CustomClient, NameAndFixedSettings) {
  apply(R"({"app-name":"Acme Remote","password":"preset","salt":5,"note":"n","note":"last"})");
  EXPECT_EQ(config::app_name(), "Acme Remote");
  EXPECT_EQ(in(config::HARD_SETTINGS, "password"), "preset");
  EXPECT_EQ(in(config::HARD_SETTINGS, "salt"), std::nullopt);  // not a string
  EXPECT_EQ(in(config::HARD_SETTINGS, "note"), "last");          // the last duplicate wins
  EXPECT_EQ(in(config::HARD_SETTINGS, "app-name"), std::nullopt);

  // A name that is not a string is dropped silently: the earlier name stays, and the member does
  // not become a fixed setting either.
  apply(R"({"app-name":5})");
  EXPECT_EQ(config::app_name(), "Acme Remote");
  EXPECT_EQ(in(config::HARD_SETTINGS, "app-name"), std::nullopt);
}

TEST_F(CustomClient, RefusedNamesAreIgnoredAndTheRestApplies) {
  for (const char* name : {"", "..", "a/b", "tab\there"}) {
    sink_->clear();
    // The doubled braces are fmt's escapes for single ones. The tab is written as a JSON escape
    // because a raw control character is not allowed inside a JSON string; the text would then
    // fail to parse and the name check would not be reached.
    apply(fmt::format(R"({{"app-name":"{}","override-settings":{{"enable-audio":"N"}}}})",
                      name == std::string("tab\there") ? "tab\\there" : name));
    EXPECT_EQ(config::app_name(), "q8Molk") << name;
    EXPECT_TRUE(logged("Ignoring app-name of custom client config")) << name;
    // A refused name does not stop the sections after it from being applied.
    EXPECT_EQ(in(config::OVERWRITE_SETTINGS, "enable-audio"), "N");
  }
}

TEST_F(CustomClient, SettingsAreRoutedIntoTheirMaps) {
  apply(R"({
    "default-settings": {
      "view-only": "Y", "touch-mode": "Y", "theme": "dark", "enable-audio": "N",
      "register-device": "N", "custom-rendezvous-server": "default.example",
      "mystery_key-x": "M", "number": 5
    },
    "override-settings": {
      "custom-rendezvous-server": "rs.acme.example", "register-device": "Y",
      "view_only": "O"
    }
  })");
  // The file says "view-only", but the value is stored under the table's spelling.
  EXPECT_EQ(in(config::DEFAULT_DISPLAY_SETTINGS, "view_only"), "Y");
  EXPECT_EQ(in(config::DEFAULT_LOCAL_SETTINGS, "view_only"), std::nullopt);
  EXPECT_EQ(in(config::DEFAULT_DISPLAY_SETTINGS, "touch-mode"), "Y");
  // Both tables list this key; the display table is searched first and the search ends there.
  EXPECT_EQ(in(config::DEFAULT_LOCAL_SETTINGS, "touch-mode"), std::nullopt);
  EXPECT_EQ(in(config::DEFAULT_LOCAL_SETTINGS, "theme"), "dark");
  EXPECT_EQ(in(config::DEFAULT_SETTINGS, "enable-audio"), "N");
  EXPECT_EQ(in(config::DEFAULT_SETTINGS, "custom-rendezvous-server"), "default.example");
  EXPECT_EQ(in(config::OVERWRITE_SETTINGS, "custom-rendezvous-server"), "rs.acme.example");
  // Built-in entries from both sections share one map; the override comes second.
  EXPECT_EQ(in(config::BUILTIN_SETTINGS, "register-device"), "Y");
  // An unknown key goes into all four maps of its section under both spellings.
  for (auto map : {config::DEFAULT_DISPLAY_SETTINGS, config::DEFAULT_LOCAL_SETTINGS,
                   config::DEFAULT_SETTINGS, config::BUILTIN_SETTINGS}) {
    EXPECT_EQ(in(map, "mystery_key_x"), "M");
    EXPECT_EQ(in(map, "mystery-key-x"), "M");
  }
  // A display key written with "_" is unknown under that spelling.
  for (auto map : {config::OVERWRITE_DISPLAY_SETTINGS, config::OVERWRITE_LOCAL_SETTINGS,
                   config::OVERWRITE_SETTINGS, config::BUILTIN_SETTINGS}) {
    EXPECT_EQ(in(map, "view_only"), "O");
    EXPECT_EQ(in(map, "view-only"), "O");
  }
  // The value was a number, and values that are not strings are left out of the maps.
  EXPECT_EQ(in(config::DEFAULT_SETTINGS, "number"), std::nullopt);
}

TEST_F(CustomClient, EditionMapsFollowTheEditionNotTheNewName) {
  ::setenv("VANTOREL_APPNAME", "q8-tarnvale-x", 1);
  // The maps are created with the edition's rows when first touched.
  config::OVERWRITE_SETTINGS().set(config::edition_overwrite_settings());
  // The text holds nothing but a name, so the "approve-mode" found below can only come from the
  // rows put in beforehand.
  apply(R"({"app-name":"Acme"})");
  ::unsetenv("VANTOREL_APPNAME");
  EXPECT_EQ(config::app_name(), "Acme");
  EXPECT_EQ(in(config::OVERWRITE_SETTINGS, "approve-mode"), "click");
}

// Whatever stands in the file's place, start-up goes on: a non-file is a read failure
// (no exception, no wait on a FIFO), a missing file is silence.
TEST_F(CustomClient, OnlyARegularFileIsRead) {
  const auto dir = home_ / "Resources";
  std::filesystem::create_directories(dir);
  // The target holds a validly signed text, so following the link to it would rename the product
  // to "Linked" and fail the name check in the loop.
  std::ofstream(dir / "target") << key.sign(R"({"app-name":"Linked"})");
  std::filesystem::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "target", dir / "link");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (dir / "socket").string();
  // sun_path is a small fixed array, and the strict comparison leaves room for the closing zero
  // that the cleared struct supplies.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  sock_path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  // Binding is what creates the socket's entry in the folder.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A regular file that can be read but is not valid UTF-8; it gives the same log message as a
  // failed read.
  std::ofstream(dir / "binary") << "\xff\xfe";
  struct {
    std::filesystem::path path;
    bool logged;
  } cases[] = {
      {dir / "folder", true}, {dir / "fifo", true},    {dir / "socket", true},
      {"/dev/null", true},    {dir / "link", true},    {dir / "binary", true},
      {dir / "missing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    sink_->clear();
    apply_custom_client_file(c.path, key.public_b64);
    EXPECT_EQ(logged("Failed to read custom client config"), c.logged);
    EXPECT_EQ(config::app_name(), "q8Molk");
  }
  ::close(sock);
}

TEST_F(CustomClient, FileNextToTheExecutable) {
  const auto exe = home_ / "Vantorel.app/Contents/MacOS/service";
  // The ".." stays in the expected path because custom_client_path joins the parts without
  // resolving them.
  EXPECT_EQ(custom_client_path(exe), home_ / "Vantorel.app/Contents/MacOS/../Resources/custom.txt");
  // The byte groups are U+2003 at the front and U+00A0 at the end, so both loops meet a character
  // of more than one byte. The inner space is kept.
  EXPECT_EQ(trim_unicode_whitespace(" \t\n\xe2\x80\x83x y\r\n\xc2\xa0"), "x y");
  EXPECT_EQ(trim_unicode_whitespace(""), "");
}

}  // namespace
}  // namespace libvantorel::common
