/*
 * Tests the substitution of names, the atomic file write and the parsing of the console listing.
 * Rewritten lists are mostly read back through the property-list reader, so the escaping is tested
 * together with its decoding. Each fixture test has its own temporary directory, removed
 * afterwards. The application name is shared by the whole process and is not put back, so a test
 * that depends on it must set it first.
 */
#include "src/platform/macos/launchd_plists.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "libs/port/plist/plist.h"
#include "libs/qmz_common/src/config/app_name.h"
#include "src/platform/macos/platform.h"
#include "src/platform/macos/resources.h"

namespace libvantorel::platform::macos {
namespace {

namespace fs = std::filesystem;

// The daemon template byte for byte, with its tabs and final newline. It holds the product word
// capitalised in the label and the paths and in lower case in the identifier and the log files, so
// both spellings are put to the test.
constexpr std::string_view kDaemon = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Label</key>
	<string>com.quendal.Vantorel_service</string>
	<key>AssociatedBundleIdentifiers</key>
	<string>com.quendal.vantorel</string>
	<key>KeepAlive</key>
	<true/>
	<key>ThrottleInterval</key>
	<integer>1</integer>
	<key>ProgramArguments</key>
	<array>
		<string>/Applications/Vantorel.app/Contents/MacOS/service</string>
	</array>
	<key>RunAtLoad</key>
	<true/>
	<key>WorkingDirectory</key>
	<string>/Applications/Vantorel.app/Contents/MacOS/</string>
	<key>StandardErrorPath</key>
	<string>/var/log/vantorel_service.err</string>
	<key>StandardOutPath</key>
	<string>/var/log/vantorel_service.out</string>
</dict>
</plist>
)";

// The agent template has no StandardErrorPath or StandardOutPath, which is why the table below
// expects "error: " for those keys.
constexpr std::string_view kAgent = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Label</key>
	<string>com.quendal.Vantorel_server</string>
	<key>AssociatedBundleIdentifiers</key>
	<string>com.quendal.vantorel</string>
	<key>LimitLoadToSessionType</key>
	<array>
		<string>LoginWindow</string>
		<string>Aqua</string>
	</array>
	<key>KeepAlive</key>
	<dict>
		<key>SuccessfulExit</key>
		<false/>
		<key>AfterInitialDemand</key>
		<false/>
	</dict>
	<key>ThrottleInterval</key>
	<integer>1</integer>
	<key>RunAtLoad</key>
	<true/>
	<key>ProgramArguments</key>
	<array>
		<string>/Applications/Vantorel.app/Contents/MacOS/Vantorel</string>
		<string>--server</string>
	</array>
	<key>WorkingDirectory</key>
	<string>/Applications/Vantorel.app/Contents/MacOS/</string>
	<key>ProcessType</key>
	<string>Interactive</string>
</dict>
</plist>
)";

// A missing resource gives an empty text, so the comparison with a template fails instead of
// reading through an empty optional.
std::string text_of(std::string_view name) {
  auto r = embedded_resource(name);
  if (!r) return {};
  return std::string(reinterpret_cast<const char*>(r->data()), r->size());
}

class Plists : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vantorel-plists-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }
  void name(const std::string& n) { qmz_common::config::APP_NAME().set(n); }
  // A value read back through the property-list reader from a written list.
  std::string read_back(const std::string& text, const std::string& key) {
    const std::string path = dir + "/list.plist";
    // The unnamed stream is closed at the end of the statement, so the text is in the file before
    // the reader opens it. Each call overwrites the list of the one before.
    std::ofstream(path, std::ios::binary) << text;
    auto v = port::plist_value(path, key);
    // The fixed prefix lets a table row expect a failed lookup without knowing the reader's
    // message.
    return v ? *v : "error: " + v.error().message();
  }
  std::string dir;
};

TEST_F(Plists, ResourcesInTheirOrder) {
  std::vector<std::string_view> names;
  for (const auto& r : EMBEDDED_RESOURCES) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"agent.plist", "daemon.plist", "install.scpt",
                                                   "uninstall.scpt", "update.scpt"}));
  // Names must match exactly: a trailing blank is enough to find nothing.
  EXPECT_FALSE(embedded_resource("daemon.plist "));
  EXPECT_FALSE(embedded_resource(""));
  EXPECT_EQ(text_of("daemon.plist"), kDaemon);
  EXPECT_EQ(text_of("agent.plist"), kAgent);
}

// With the stock values each step replaces a text by itself, so any difference would come from the
// rewriting. Escaping changes nothing either, as the inserted values hold no markup characters.
TEST_F(Plists, StockNameAndIdentifierGiveTheTemplates) {
  name("Vantorel");
  for (bool xml : {false, true}) {
    EXPECT_EQ(correct_app_name(kDaemon, std::string("com.quendal.vantorel"), xml), kDaemon);
    EXPECT_EQ(correct_app_name(kAgent, std::string("com.quendal.vantorel"), xml), kAgent);
  }
}

TEST_F(Plists, RewrittenForTheApplication) {
  struct Case {
    std::string app;
    std::optional<std::string> bundle_id;
    std::string key, daemon_value, agent_value;
  };
  const Case cases[] = {
      {"Acme", std::nullopt, "Label", "com.quendal.Acme_service", "com.quendal.Acme_server"},
      {"Acme", std::nullopt, "AssociatedBundleIdentifiers", "com.quendal.acme", "com.quendal.acme"},
      {"Acme", std::nullopt, "StandardErrorPath", "/var/log/acme_service.err", "error: "},
      {"Acme", std::nullopt, "StandardOutPath", "/var/log/acme_service.out", "error: "},
      {"Acme", std::string("org.example.vantorel"), "AssociatedBundleIdentifiers", "org.example.acme",
       "org.example.acme"},
      {"AcMe", std::nullopt, "StandardErrorPath", "/var/log/acme_service.err", "error: "},
      {"AcMe", std::nullopt, "WorkingDirectory", "/Applications/AcMe.app/Contents/MacOS/",
       "/Applications/AcMe.app/Contents/MacOS/"},
      {"Acme & Co", std::nullopt, "Label", "com.quendal.Acme & Co_service", "com.quendal.Acme & Co_server"},
      {"Acme & Co", std::string("org.<x>&y"), "AssociatedBundleIdentifiers", "org.<x>&y", "org.<x>&y"},
      {"Ärger İnc", std::nullopt, "StandardOutPath", "/var/log/ärger i\u0307nc_service.out", "error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app + " " + c.key);
    name(c.app);
    const std::string daemon = correct_app_name(kDaemon, c.bundle_id, true);
    const std::string agent = correct_app_name(kAgent, c.bundle_id, true);
    EXPECT_EQ(read_back(daemon, c.key), c.daemon_value);
    // Only the start is compared, because an expected "error: " is followed by the reader's
    // message.
    EXPECT_TRUE(read_back(agent, c.key).starts_with(c.agent_value));
  }
  name("Acme");
  const std::string agent = correct_app_name(kAgent, std::nullopt, true);
  // The program path is an element of an array, so it is looked for in the raw text and not by
  // key.
  EXPECT_NE(agent.find("<string>/Applications/Acme.app/Contents/MacOS/Acme</string>"), std::string::npos);
}

TEST_F(Plists, ScriptsGetTheNamesUnescaped) {
  name("Acme & Co");
  // The identifier becomes "b&c" first, then the lower-case word becomes "acme & co", and last the
  // capitalised one becomes "Acme & Co"; the ampersands stay plain.
  EXPECT_EQ(correct_app_name("x Vantorel vantorel com.quendal.vantorel", std::string("b&c"), false),
            "x Acme & Co acme & co b&c");
  // The name is read afresh: a bundle identifier holding the product word is rewritten again.
  EXPECT_EQ(correct_app_name("com.quendal.vantorel", std::string("org.Vantorel"), false), "org.Acme & Co");
}

TEST_F(Plists, UnicodeLowerCase) {
  EXPECT_EQ(unicode_lower("AcMe"), "acme");
  EXPECT_EQ(unicode_lower("İ"), "i\u0307");
  // The last sigma takes its word-final form, so the mapping must look at the neighbouring letters
  // and not at single characters.
  EXPECT_EQ(unicode_lower("ΟΔΟΣ"), "οδος");
  EXPECT_EQ(unicode_lower(""), "");
}

TEST_F(Plists, AtomicWriteReplacesTheFile) {
  const std::string path = dir + "/a.plist";
  std::ofstream(path) << "old";
  const std::string data = "new contents\n";
  auto bytes = std::span(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  ASSERT_TRUE(write_file_atomically(path, bytes));
  std::stringstream s;
  s << std::ifstream(path).rdbuf();
  EXPECT_EQ(s.str(), data);
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The mask drops the file type bits, leaving the permissions to be compared.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // One entry in the directory means that the temporary file was renamed and not copied.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(Plists, StaleTemporaryFileFailsOnceThenIsGone) {
  const std::string path = dir + "/a.plist";
  // This must be built just as write_file_atomically builds it, process id included, or the two
  // names would not collide.
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  std::ofstream(tmp) << "left by a killed run";
  const unsigned char b[] = {'x'};
  auto first = write_file_atomically(path, b);
  ASSERT_FALSE(first);
  // Exclusive creation refuses the existing file; the failure path then removes it, so the second
  // call below succeeds.
  EXPECT_EQ(first.error().kind(), qmz_common::ErrorKind::AlreadyExists);
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(write_file_atomically(path, b));
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(Plists, FailedWriteLeavesNoTemporaryFile) {
  std::ofstream(dir + "/blocker") << "a file where a directory should be";
  const unsigned char b[] = {'x'};
  // The parent is a regular file, so the temporary file cannot even be opened.
  EXPECT_FALSE(write_file_atomically(dir + "/blocker/a.plist", b));
  // A directory in the target's place: the rename fails after the write.
  fs::create_directory(dir + "/target");
  fs::create_directory(dir + "/target/inside");
  // Here the temporary file "target.tmp.PID" is fully written beside the directory before the
  // rename is refused, so it has to be removed again.
  EXPECT_FALSE(write_file_atomically(dir + "/target", b));
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
}

TEST(ConsoleListing, ThirdFieldOfTheFirstLineThatHasOne) {
  // "total 0" has two fields and is passed over for the next line. U+3000 and U+00A0 separate
  // fields like a blank does. Invalid bytes become U+FFFD and still count as a field, so the last
  // row yields that character in UTF-8.
  const std::pair<std::string, std::string> cases[] = {
      {"crw-------  1 501  0  0, 0 Dec 26 10:00 /dev/console\n", "501"},
      {"", ""},
      {"total 0\ncrw--w---- 1 0 4 5, 1 Dec 26 /dev/console\n", "0"},
      {"a\u3000b\u00a0c d\r\n", "c"},
      {"a b\r\nx y z\r\n", "z"},
      {std::string("a \xff c\n"), "c"},
      {"\xff\xfe q \xfe", "\xef\xbf\xbd"},
  };
  for (const auto& [listing, field] : cases) EXPECT_EQ(third_field_of_listing(listing), field) << listing;
}

}  // namespace
}  // namespace libvantorel::platform::macos
