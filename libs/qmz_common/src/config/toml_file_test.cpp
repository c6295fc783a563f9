/*
 * These tests drive the TOML reader, the atomic store, TomlWriter and the Socks5Server reader and
 * writer through their public functions. The file tests work in a TempDir of their own: they put
 * raw bytes there, call load_toml_table or store_toml_text, and judge the outcome by error text or
 * kind and by what is left on disk. The TomlWriter tests read its text back with toml::parse
 * directly, so a writer mistake cannot be hidden by the module's own reader. Tables of cases name
 * each case with SCOPED_TRACE, so a failure shows which row broke.
 */
#include "libs/qmz_common/src/config/toml_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "libs/qmz_common/src/config/socks5_server.h"

namespace qmz_common::config {
namespace {

namespace fs = std::filesystem;

// Each test owns one directory, and the destructor also runs when an ASSERT leaves the test early,
// so nothing carries over to the next test.
struct TempDir {
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/vantorel-toml-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// Binary mode keeps the bytes exactly as given. The stream is a temporary that closes at the end
// of the statement, so the content is on disk before the caller loads it, and an existing file is
// truncated first.
void write_file(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be opened gives an empty string here, so compare with non-empty text to prove
// that the file exists.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(TomlFile, ReadFailuresCarryTheirKinds) {
  TempDir dir;
  auto missing = load_toml_table(dir.path / "none.toml");
  ASSERT_FALSE(missing);
  // is_not_found needs both the OpenForReading kind and a NotFound cause, so this one check covers
  // the two.
  EXPECT_TRUE(missing.error().is_not_found());
  EXPECT_EQ(missing.error().message(), "Failed to load configuration file");

  write_file(dir.path / "bad.toml", "a = = 1");
  auto bad = load_toml_table(dir.path / "bad.toml");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Bad TOML data");

  // Byte E9 starts a three-byte sequence in UTF-8, but a quote follows it. The rest is well-formed
  // TOML, so the read error, in place of "Bad TOML data", shows that the encoding is checked
  // separately from the syntax.
  write_file(dir.path / "latin1.toml", "a = \"\xe9\"");
  auto latin1 = load_toml_table(dir.path / "latin1.toml");
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().message(), "Failed to read configuration file");
  EXPECT_EQ(latin1.error().cause().kind(), ErrorKind::InvalidData);

  // A directory where the file should be: opened, but not readable as a file.
  fs::create_directory(dir.path / "dir.toml");
  auto unreadable = load_toml_table(dir.path / "dir.toml");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "Failed to read configuration file");
}

// The separator goes between parts only: "x", 3 and "." give "x.x.x". The reservation counts one
// separator more than needed, which spares regrowing the string for a million parts.
std::string repeated(std::string_view part, std::size_t n, std::string_view separator) {
  std::string out;
  out.reserve(n * (part.size() + separator.size()));
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += separator;
    out += part;
  }
  return out;
}

// The parser recurses once per level: a text nesting deeper than any record does is a
// parse error before it reaches the parser, while dots and brackets that add no level
// (quoted keys, strings, comments, numbers) count for nothing.
TEST(TomlFile, NestingPastTheBoundIsAParseError) {
  // Large enough that a parser recursing once per level would be expected to run out of stack, so
  // a bound applied too late shows up as a crash and not just as a wrong result.
  const std::size_t huge = 1000000;
  const std::string deep_key = repeated("x", huge, ".");
  const std::string dots = repeated("x", huge, ".[{");
  // The bound is 128 levels: 128 key parts load and 129 do not. Levels add up across constructs: a
  // header of 100 parts with a key of 100 makes 200 and is refused, though each alone would fit,
  // and 200 inline tables under ten-part keys make 2000. Cases named "after ..." put the deep key
  // behind a string, array or table whose end is easy to misjudge, so losing track there would let
  // the key through. The loading cases hold the same characters where they add no level.
  struct {
    const char* name;
    std::string text;
    bool loads;
  } cases[] = {
      {"dotted key", deep_key + " = 1\n", false},
      {"table header", "[" + deep_key + "]\n", false},
      {"array of tables header", "[[" + deep_key + "]]\n", false},
      {"spaced parts", repeated("x", huge, " . ") + " = 1\n", false},
      {"quoted parts", repeated("'x'", huge, ".") + " = 1\n", false},
      {"key in an inline table", "a = { " + deep_key + " = 1 }\n", false},
      {"key in an array's table", "a = [1, { " + deep_key + " = 1 }]\n", false},
      {"after a table", "[t]\na = 1\n" + deep_key + " = 1\n", false},
      {"inline tables in inline tables",
       "a = " + repeated("{ k.k.k.k.k.k.k.k.k.k = ", 200, "") + "1" + std::string(200, '}') + "\n",
       false},
      {"arrays in arrays", "a = " + std::string(huge, '[') + std::string(huge, ']') + "\n", false},
      {"header and key together",
       "[" + repeated("h", 100, ".") + "]\n" + repeated("k", 100, ".") + " = 1\n", false},
      {"after a string ending in quotes", "a = \"\"\"x\"\"\"\"\"\n" + deep_key + " = 1\n", false},
      {"after a string with an escaped quote", "a = \"\\\"\"\n" + deep_key + " = 1\n", false},
      {"after a multi-line array", "a = [\n  1.5, # ]\n  [2.5],\n]\n" + deep_key + " = 1\n", false},
      {"128 parts", repeated("x", 128, ".") + " = 1\n", true},
      {"129 parts", repeated("x", 129, ".") + " = 1\n", false},
      {"quoted key", "\"" + deep_key + "\" = 1\n", true},
      {"literal key", "'" + deep_key + "' = 1\n", true},
      {"basic string", "a = \"" + dots + "\"\n", true},
      {"literal string", "a = '" + dots + "'\n", true},
      {"multi-line strings", "a = \"\"\"\n" + dots + "\"\"\"\nb = '''\n" + dots + "'''\n", true},
      {"comment", "# " + dots + "\na = 1\n", true},
      {"numbers and dates",
       "a = [" + repeated("1.5", 10000, ", ") + "]\nd = 1979-05-27T07:32:00.999\n", true},
      // The parser's white-space test is undefined behaviour for some non-ASCII
      // characters where it looks for white space.
      {"non-ASCII in a key", "n\xcc\x8c = 1\n", false},
      {"non-ASCII after a value", "a = 1 \xc2\xa1\n", false},
      {"non-ASCII after a line-ending backslash", "a = \"\"\"x\\\n  \xcc\x8c\"\"\"\n", false},
      {"non-ASCII after a quote glued to a value", "a = 0\"0\xd0\xa3" "bc\"\n", false},
      {"non-ASCII after a quote glued to a number's dot", "a = [7.\".b\xd0\xa3" "b", false},
      {"non-ASCII after a bracket glued to a number", "a =1[\".b\xd0\xa3" "b", false},
      {"a bracket glued to a number hides no key", "a = 1[\n" + deep_key + " = 1\n", false},
      {"non-ASCII in strings and comments",
       "a = \"\xcc\x8c\"\nb = '\xc3\xa9'\nc = \"\"\"\xc2\xa1\\n\"\"\" # \xcc\x8c\n"
       "\"\xc3\xa9\" = 1\n",
       true},
      {"multi-line array of strings", "a = [\n  \"x\",\n  # c\n  'y',\n]\n", true},
      {"records as written",
       "[options]\n\"a.b\" = \"c.d\"\n[[trusted.devices]]\nx = { y.z = [[1], [2]] }\n", true},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file, which relies on write_file truncating it.
    write_file(dir.path / "deep.toml", c.text);
    auto t = load_toml_table(dir.path / "deep.toml");
    ASSERT_EQ(t.has_value(), c.loads) << (t ? "" : t.error().message());
    if (!t) {
      // The refused texts are all valid UTF-8, the non-ASCII ones included, so the kind has to be
      // Parse and never Read.
      EXPECT_EQ(t.error().kind(), ConfigFileErrorKind::Parse);
    }
  }
}

TEST(TomlFile, ByteOrderMarkIsSkipped) {
  TempDir dir;
  // The escape for BF ends at the k, which is no hex digit. Before a letter such as b the literal
  // has to be split in two, as in the cases above.
  write_file(dir.path / "bom.toml", "\xEF\xBB\xBFkey = \"v\"\n");
  auto t = load_toml_table(dir.path / "bom.toml");
  ASSERT_TRUE(t);
  // If the mark were kept it would become part of the first key, and this lookup would fall back
  // to the empty string.
  EXPECT_EQ((*t)["key"].value_or(std::string()), "v");
}

TEST(TomlFile, AtomicPrivateWrite) {
  TempDir dir;
  // Neither a nor b exists yet, so the store has to create both levels.
  const fs::path target = dir.path / "a/b/q8Molk2.toml";
  ASSERT_TRUE(store_toml_text(target, "x = 1\n"));
  EXPECT_EQ(read_file(target), "x = 1\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file-type bits and keeps the permission, set-id and sticky bits, so a stray
  // special bit fails the test too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((dir.path / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // The second store meets an existing target, which the rename has to replace.
  ASSERT_TRUE(store_toml_text(target, "x = 2\n"));
  EXPECT_EQ(read_file(target), "x = 2\n");
  // Nothing but the target is left in the directory.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path / "a/b")) ++entries;
  EXPECT_EQ(entries, 1);
}

// The id of a process that has ended (and been reaped).
pid_t ended_pid() {
  // The wait matters: a child that has ended but is not reaped still holds its process id and
  // would look alive to a check by id.
  const pid_t child = ::fork();
  // _exit skips the exit handlers and the flushing of buffers copied from the parent, so test
  // output is not written twice.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// A writer killed between creating its temporary file and the rename leaves the file;
// the next save of the same target removes exactly those of writers that are gone.
TEST(TomlFile, SaveRemovesTemporaryFilesOfEndedWriters) {
  TempDir dir;
  const pid_t dead = ended_pid();
  const std::string d = std::to_string(dead);
  // The parent serves as a live process other than this one; the test's own id covers the case of
  // another thread in the same process.
  const std::string live = std::to_string(::getppid());
  const std::string own = std::to_string(::getpid());
  write_file(dir.path / "outside", "kept");
  enum class Kind { File, Link, Directory };
  // A name is removed only if it is the target's stem, a dot, the id of an ended process,
  // "_ThreadId(", digits, ")_" and digits to the very end. The rows that stay each break one part:
  // another stem, a trailing x, missing digits, process id 0, or an id of twenty digits that
  // overflows 64 bits. A link or directory stays even when its name fits in full.
  struct {
    std::string name;
    Kind kind;
    bool removed;
  } cases[] = {
      {"q8Molk2." + d + "_ThreadId(1)_1766750000000000000", Kind::File, true},
      {"q8Molk2." + d + "_ThreadId(12)_7", Kind::File, true},
      {"q8Molk2." + live + "_ThreadId(1)_5", Kind::File, false},
      {"q8Molk2." + own + "_ThreadId(2)_5", Kind::File, false},
      {"q8Molk." + d + "_ThreadId(1)_5", Kind::File, false},
      {"q8Molk2_local." + d + "_ThreadId(1)_5", Kind::File, false},
      {"q8Molk2." + d + "_ThreadId(1)_5x", Kind::File, false},
      {"q8Molk2." + d + "_ThreadId(1)_", Kind::File, false},
      {"q8Molk2." + d + "_ThreadId()_5", Kind::File, false},
      {"q8Molk2.0_ThreadId(1)_5", Kind::File, false},
      {"q8Molk2.99999999999999999999_ThreadId(1)_5", Kind::File, false},
      {"q8Molk2." + d + "_ThreadId(1)_6", Kind::Link, false},
      {"q8Molk2." + d + "_ThreadId(1)_8", Kind::Directory, false},
  };
  for (const auto& c : cases) {
    const fs::path p = dir.path / c.name;
    if (c.kind == Kind::File) write_file(p, "x = 0\n");
    if (c.kind == Kind::Link) fs::create_symlink(dir.path / "outside", p);
    if (c.kind == Kind::Directory) fs::create_directory(p);
  }
  ASSERT_TRUE(store_toml_text(dir.path / "q8Molk2.toml", "x = 1\n"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // symlink_status looks at the link itself; following it would report on "outside" and miss a
    // removed link.
    EXPECT_EQ(fs::exists(fs::symlink_status(dir.path / c.name)), !c.removed);
  }
  EXPECT_EQ(read_file(dir.path / "outside"), "kept");
  EXPECT_EQ(read_file(dir.path / "q8Molk2.toml"), "x = 1\n");
}

TEST(TomlFile, WriteFailuresLeaveTheOldFileWhole) {
  TempDir dir;
  // A regular file stands where a parent directory is needed, so creating blocker/sub has to fail.
  write_file(dir.path / "blocker", "not a directory");
  auto blocked = store_toml_text(dir.path / "blocker/sub/c.toml", "x = 1\n");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "Failed to create directory");

  // A bare file name has an empty parent path, and the store refuses it instead of writing into
  // the working directory.
  auto rootless = store_toml_text("c.toml", "x = 1\n");
  ASSERT_FALSE(rootless);
  EXPECT_EQ(rootless.error().message(), "Bad configuration directory: c.toml is a root or prefix");

  // The target is a directory: the rename fails, the temporary file is removed.
  fs::create_directories(dir.path / "t.toml/inside");
  auto rename = store_toml_text(dir.path / "t.toml", "x = 1\n");
  ASSERT_FALSE(rename);
  EXPECT_EQ(rename.error().message(), "Failed to write configuration file");
  // A temporary file left behind by the failed rename would make this count 3.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path)) ++entries;
  EXPECT_EQ(entries, 2);  // blocker and t.toml
}

TEST(TomlWriter, HostileStringsLoadBackEqual) {
  // The string with a NUL gives its length, 3 + 1 + 4 = 8, because construction from a plain
  // literal would stop at the NUL.
  const std::string hostile[] = {
      "",
      "plain",
      "quote \" and backslash \\",
      "line\nbreak\r\ttab\b\f",
      std::string("nul\0byte", 8),
      "del\x7f and \x01\x1f",
      "ünïcødé ✓ 🚀",
      "'single' \"\"\" triple",
      "[not a table]",
      "key = value",
  };
  TomlWriter w;
  int i = 0;
  for (const auto& s : hostile) w.string(fmt::format("k{}", i++), s);
  // None of the strings equals one of k0 to k9 or another entry, since a duplicate key would make
  // the whole text a parse error.
  for (const auto& s : hostile) w.string(s, "as a key");  // hostile keys, the empty one too
  auto parsed = toml::parse(w.text());
  ASSERT_TRUE(parsed) << w.text();
  const toml::table& t = parsed.table();
  i = 0;
  for (const auto& s : hostile) {
    // The fallback is a text that no entry holds, so a lost key cannot pass for the empty string.
    EXPECT_EQ(t[fmt::format("k{}", i++)].value_or(std::string("<missing>")), s);
    EXPECT_EQ(t[s].value_or(std::string("<missing>")), "as a key") << s;
  }
}

TEST(TomlWriter, KeepsOrderAndWritesAnyValueInline) {
  auto src = toml::parse(R"(v = { b = [1, 2.5, "x", true], a = { c = 1979-05-27T07:32:00Z } })");
  ASSERT_TRUE(src);
  TomlWriter w;
  w.string("zeta", "1");
  w.integer("alpha", -5);
  w.value("v", *src.table().get("v"));
  // The length is explicit because the literal begins with a NUL. The empty second entry checks
  // that an empty array keeps its place.
  w.byte_arrays("key_pair", {std::string_view("\x00\xff", 2), ""});
  // This comes after the top-level members because whatever is added from here on belongs to
  // [options].
  w.table("options");
  w.string("m", "n");
  auto parsed = toml::parse(w.text());
  ASSERT_TRUE(parsed) << w.text();
  EXPECT_EQ(w.text().find("zeta"), 0u);
  // Together with zeta at offset 0 this checks insertion order, as sorting would put alpha first.
  EXPECT_LT(w.text().find("alpha"), w.text().find("[options]"));
  EXPECT_TRUE(TomlValue(*parsed.table().get("v")) == TomlValue(*src.table().get("v")));
  const auto* kp = parsed.table()["key_pair"].as_array();
  ASSERT_TRUE(kp);
  EXPECT_EQ((*kp)[0].as_array()->size(), 2u);
  // The byte FF has to come back as 255; written through a signed char it would be -1.
  EXPECT_EQ((*kp)[0].as_array()->get(1)->value_or(0), 255);
  EXPECT_TRUE((*kp)[1].as_array()->empty());
}

TEST(TomlWriter, FloatsStayFloats) {
  // 5.0 is the telling value: written as "5" it would load as an integer. 0.1 and 1e300 need
  // enough digits to compare exactly equal.
  for (double d : {5.0, -0.5, 1e300, 0.1}) {
    TomlWriter w;
    w.value("f", toml::value<double>(d));
    auto parsed = toml::parse(w.text());
    ASSERT_TRUE(parsed) << w.text();
    EXPECT_EQ(parsed.table()["f"].value_or(0.0), d) << w.text();
    // value_or(0.0) also converts an integer, so the equality above would accept "5"; only this
    // line checks the stored type.
    EXPECT_TRUE(parsed.table()["f"].is_floating_point());
  }
}

TEST(Socks5ServerToml, TableArrayAndRefusals) {
  auto only_proxy = toml::parse("[socks]\nproxy = \"socks5://h:1\"\nextra = 1\n");
  auto s = socks5_server_from_toml(*only_proxy.table().get("socks"));
  ASSERT_TRUE(s);
  // An unknown member is ignored, and absent ones stay empty.
  EXPECT_EQ(*s, (Socks5Server{"socks5://h:1", "", ""}));

  // In the array form position decides: proxy, username, password, with missing trailing entries
  // left empty.
  auto array = toml::parse("socks = [\"p\", \"u\"]\n");
  auto a = socks5_server_from_toml(*array.table().get("socks"));
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (Socks5Server{"p", "u", ""}));

  // Refused are a bare string, number or boolean, an array of more than three, and any non-string
  // member. Each text is valid TOML, so the refusal comes from socks5_server_from_toml.
  for (const char* bad : {"socks = \"p\"", "socks = 1", "socks = true", "socks = [\"a\",\"b\",\"c\",\"d\"]",
                          "socks = [1]", "[socks]\nproxy = 5"}) {
    auto t = toml::parse(bad);
    ASSERT_TRUE(t) << bad;
    EXPECT_FALSE(socks5_server_from_toml(*t.table().get("socks"))) << bad;
  }

  TomlWriter w;
  write_socks5_server_toml(w, Socks5Server{"p", "", "pw\"x"});
  // The exact text is fixed here: an empty username is written out and not dropped, and the quote
  // in the password is escaped.
  EXPECT_EQ(w.text(), "[socks]\nproxy = \"p\"\nusername = \"\"\npassword = \"pw\\\"x\"\n");
}

}  // namespace
}  // namespace qmz_common::config
