/*
 * Tests the tree walk, the plist readers and the plist copy against real files below /tmp. The
 * fixture builds a small bundle that passes the walk, and each test then adds or rewrites what it
 * needs. Expected errors are compared as text, most of them in full, with the temporary path
 * filled in at run time.
 */
#include "src/platform/macos/update_bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "libs/port/command/command.h"

namespace libvantorel::platform::macos {
namespace {

namespace fs = std::filesystem;

class UpdateBundle : public ::testing::Test {
 protected:
  // Builds a bundle with a plain executable and one framework holding Versions/A, the target that
  // several link cases rely on.
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/vantorel-bundle-XXXXXX";
    dir = ::mkdtemp(tmpl);
    app = dir + "/X.app";
    fs::create_directories(app + "/Contents/MacOS");
    fs::create_directories(app + "/Contents/Frameworks/X.framework/Versions/A");
    file(app + "/Contents/Info.plist", plist("<key>CFBundleIdentifier</key><string>com.example.x</string>"));
    file(app + "/Contents/MacOS/X", "binary");
    file(app + "/Contents/Frameworks/X.framework/Versions/A/X", "lib");
  }
  void TearDown() override { fs::remove_all(dir); }
  static void file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  static std::string plist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>" + body +
           "</dict>\n</plist>\n";
  }
  std::string dir, app;
};

TEST_F(UpdateBundle, TreeWalk) {
  const std::string fw = "/Contents/Frameworks/X.framework";
  struct Case {
    std::string label;
    std::function<void(const std::string&)> make;
    std::string error;  // empty: accepted; a "*" ending matches a prefix
  };
  // The directory name is known only at run time, so the expected texts say "{app}" and the loop
  // fills it in. An empty text means that the tree must pass.
  const Case cases[] = {
      {"plain bundle", [](auto&) {}, ""},
      {"empty directory", [](auto& a) { fs::create_directory(a + "/Contents/Resources"); }, ""},
      {"relative link inside a framework",
       [&](auto& a) { fs::create_symlink("A", a + fw + "/Versions/Current"); }, ""},
      {"absolute link inside a framework",
       [&](auto& a) { fs::create_symlink(a + fw + "/Versions/A/X", a + fw + "/X"); }, ""},
      {"link to the framework itself", [&](auto& a) { fs::create_symlink(".", a + fw + "/Self"); }, ""},
      {"link climbing out to Info.plist",
       [&](auto& a) { fs::create_symlink("../../Info.plist", a + fw + "/Info"); },
       "[root-update] symlink in update bundle: {app}" + fw + "/Info"},
      {"link into a sibling named like the framework",
       [&](auto& a) {
         // The sibling's path begins with the framework's whole path as characters, so this case
         // fails if containment is ever tested by string prefix.
         fs::create_directories(a + fw + "-extra");
         fs::create_symlink("../X.framework-extra", a + fw + "/Sib");
       },
       "[root-update] symlink in update bundle: {app}" + fw + "/Sib"},
      {"link in MacOS", [](auto& a) { fs::create_symlink("X", a + "/Contents/MacOS/Y"); },
       "[root-update] symlink outside framework: {app}/Contents/MacOS/Y"},
      {"dangling link in a framework", [&](auto& a) { fs::create_symlink("nowhere", a + fw + "/Gone"); },
       "{app}" + fw + "/nowhere: No such file or directory"},
      {"named pipe", [](auto& a) { ::mkfifo((a + "/Contents/Resources.fifo").c_str(), 0644); },
       "[root-update] unsupported file in update bundle: {app}/Contents/Resources.fifo"},
      {"link named like a framework",
       [](auto& a) {
         // The link's target is a real directory inside the bundle. It is still refused, because
         // the name alone does not make the link a framework root and no framework surrounds it.
         fs::create_directory(a + "/Contents/Real");
         fs::create_symlink("Real", a + "/Contents/Y.framework");
       },
       "[root-update] symlink outside framework: {app}/Contents/Y.framework"},
      {"inner framework is the root",
       [&](auto& a) {
         // From Z.framework, "../../Versions" climbs through Frameworks to X.framework/Versions.
         // That lies inside the outer framework but outside the inner one, so the case fails if
         // the outer root stays in force.
         fs::create_directories(a + fw + "/Frameworks/Z.framework");
         fs::create_symlink("../../Versions", a + fw + "/Frameworks/Z.framework/Up");
       },
       "[root-update] symlink in update bundle: {app}" + fw + "/Frameworks/Z.framework/Up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from a clean tree, or a refused link left by one case would also fail the
    // next. The old directory goes first because SetUp overwrites dir, and its path would be lost.
    TearDown();
    SetUp();
    c.make(app);
    auto checked = check_bundle_tree(app);
    std::string expected = c.error;
    // Replaces the five characters of "{app}" once, which is enough as no expected text holds it
    // twice.
    if (auto at = expected.find("{app}"); at != std::string::npos) expected.replace(at, 5, app);
    if (expected.empty()) {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), expected);
    }
  }
  EXPECT_FALSE(check_bundle_tree(dir + "/missing"));
}

TEST_F(UpdateBundle, PlistValuesFromXmlAndBinaryLists) {
  // The identifier has spaces before it and a newline after it to show the trimming. "Empty" holds
  // one space, so it is present in the list but empty once trimmed.
  const std::string body =
      "<key>CFBundleIdentifier</key><string>  com.example.x\n</string>"
      "<key>CFBundleShortVersionString</key><string>1.4.2</string>"
      "<key>Count</key><integer>42</integer><key>Neg</key><integer>-3</integer>"
      "<key>Flag</key><true/><key>Empty</key><string> </string><key>List</key><array/>";
  // The same expectations run on both encodings, so a value must read alike from an XML and a
  // binary list.
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "xml");
    file(app + "/Contents/Info.plist", plist(body));
    if (binary) {
      // The converted list goes to a second file and is then renamed over the first, so the tool
      // does not write to the file it reads.
      auto converted = port::run_captured({"/usr/bin/plistutil", "-i", app + "/Contents/Info.plist", "-f", "bin",
                                           "-o", dir + "/bin.plist"});
      ASSERT_TRUE(converted && converted->status.success());
      fs::rename(dir + "/bin.plist", app + "/Contents/Info.plist");
      std::ifstream in(app + "/Contents/Info.plist");
      std::string head(6, '\0');
      in.read(head.data(), 6);
      // Binary lists begin with "bplist". Without this check a conversion that wrote XML would
      // make the second pass a silent repeat of the first.
      ASSERT_EQ(head, "bplist");
    }
    EXPECT_EQ(read_bundle_plist_value(app, "CFBundleIdentifier").value_or("?"), "com.example.x");
    // Integers and booleans come back as text: 42 as "42", true as "true". An array has no such
    // form and gives the error tested below.
    EXPECT_EQ(read_bundle_plist_value(app, "Count").value_or("?"), "42");
    EXPECT_EQ(read_bundle_plist_value(app, "Neg").value_or("?"), "-3");
    EXPECT_EQ(read_bundle_plist_value(app, "Flag").value_or("?"), "true");
    EXPECT_EQ(read_staged_bundle_version(app + "/Contents/Info.plist").value_or("?"), "1.4.2");
    EXPECT_EQ(read_bundle_plist_value(app, "Empty").error().message(),
              "[root-update] bundle plist value Empty is empty");
    const std::string list = app + "/Contents/Info.plist";
    EXPECT_EQ(read_bundle_plist_value(app, "Missing").error().message(),
              "[root-update] failed to read bundle plist value Missing: Entry \"Missing\" does not exist in " + list);
    EXPECT_EQ(read_bundle_plist_value(app, "List").error().message(),
              "[root-update] failed to read bundle plist value List: Entry \"List\" in " + list +
                  " is not a string, integer or boolean");
  }
  file(app + "/Contents/Info.plist", "not a list");
  EXPECT_EQ(read_staged_bundle_version(app + "/Contents/Info.plist").error().message(),
            "[root-update] failed to read staged bundle version: " + app + "/Contents/Info.plist is not a property list");
  // Only the beginning is compared, which leaves the reason after the path open.
  EXPECT_TRUE(read_staged_bundle_version(dir + "/none.plist").error().message().starts_with(
      "[root-update] failed to read staged bundle version: Error reading " + dir + "/none.plist: "));
  file(app + "/Contents/Info.plist", plist("<key>CFBundleShortVersionString</key><string>\t</string>"));
  EXPECT_EQ(read_staged_bundle_version(app + "/Contents/Info.plist").error().message(),
            "[root-update] staged bundle version is empty");
}

TEST_F(UpdateBundle, CopyPlistFile) {
  const std::string src = dir + "/daemon.plist", dst = dir + "/copy.plist";
  file(src, plist(""));
  ::chmod(src.c_str(), 0640);
  ASSERT_TRUE(copy_plist_file(src, dst));
  struct stat a {}, b {};
  ::stat(src.c_str(), &a);
  ::stat(dst.c_str(), &b);
  // The mask 07777 drops the file type bits and keeps the permission, setuid, setgid and sticky
  // bits.
  EXPECT_EQ(b.st_mode & 07777, 0640u);
  EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
  // Source and copy are made moments apart, so equal seconds could be chance. The nanoseconds show
  // that the time was carried over.
  EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec);
  EXPECT_EQ(fs::file_size(dst), fs::file_size(src));

  // The link leads to a valid list, so only a check of the link itself can refuse it. The pipe has
  // no writer, and a plain open for reading would block, so the refusal has to come before any
  // open.
  fs::create_symlink(src, dir + "/link.plist");
  ::mkfifo((dir + "/fifo.plist").c_str(), 0644);
  for (const auto* name : {"/link.plist", "/fifo.plist"})
    EXPECT_EQ(copy_plist_file(dir + name, dst).error().message(),
              "[root-update] plist is not a regular file: " + dir + name);
  EXPECT_EQ(copy_plist_file(dir + "/none.plist", dst).error().message(),
            "[root-update] required installed plist is missing: " + dir + "/none.plist");
  EXPECT_FALSE(copy_plist_file(src, dir + "/no/such/dir.plist"));
}

}  // namespace
}  // namespace libvantorel::platform::macos
