/*
 * Loads TOML files, replaces them as a whole, and supplies the writer and member readers that
 * record types build on. Loading passes the bytes through the UTF-8 and depth checks of
 * parse_toml_text before the parser sees them. Storing fills a private temporary file beside the
 * target, syncs it and renames it over the target. TomlWriter appends lines in call order, so
 * top-level members must be written before the first table header. The member readers leave their
 * output unchanged for a missing key, which lets the caller's default stand.
 */
#include "libs/qmz_common/src/config/toml_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "libs/port/fs/fs.h"
#include "libs/port/process/process.h"
#include "libs/qmz_common/src/config/paths.h"
#include "libs/qmz_common/src/helpers/utf8.h"
#include "libs/qmz_common/src/log/log.h"
#include "libs/qmz_common/src/log/outside_text.h"

namespace qmz_common::config {

namespace fs = std::filesystem;

std::string ConfigFileError::message() const {
  switch (kind_) {
    case ConfigFileErrorKind::Parse: return "Bad TOML data";
    case ConfigFileErrorKind::CreateDirectory: return "Failed to create directory";
    case ConfigFileErrorKind::OpenForReading: return "Failed to load configuration file";
    case ConfigFileErrorKind::BadDirectory:
      // The one message that contains outside text, namely the path.
      return fmt::format("Bad configuration directory: {} is a root or prefix", path_);
    case ConfigFileErrorKind::Serialize: return "Failed to serialize configuration data into TOML";
    case ConfigFileErrorKind::Write: return "Failed to write configuration file";
    case ConfigFileErrorKind::Read: return "Failed to read configuration file";
    case ConfigFileErrorKind::OpenForWriting: return "Failed to open configuration file";
    case ConfigFileErrorKind::SetPermissions: return "Failed to set configuration file permissions";
  }
  return "Failed to read configuration file";
}

ConfigFileError parse_error() { return ConfigFileError(ConfigFileErrorKind::Parse); }

ConfigResult<toml::table> load_toml_table(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Copied at once, since later calls may overwrite errno.
    const int err = errno;
    // A missing file is the common answer, and its callers only ask whether it is
    // one: no system text is made for it.
    Error cause = err == ENOENT ? Error(ErrorKind::NotFound, std::string(), err) : Error::from_errno(err);
    return std::unexpected(ConfigFileError(ConfigFileErrorKind::OpenForReading, std::move(cause)));
  }
  std::string text;
  // Room for the whole file at once (a large file would otherwise regrow its text).
  if (struct stat st{}; ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    text.reserve(static_cast<std::size_t>(st.st_size) + 1);
  char buf[8192];
  // The size from fstat only reserves room. Reading goes on until read returns 0, so a file that
  // grew in the meantime is still taken to its end.
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which can set errno itself.
      const int err = errno;
      ::close(fd);
      return std::unexpected(ConfigFileError(ConfigFileErrorKind::Read, Error::from_errno(err)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parse_toml_text(text);
}

ConfigResult<toml::table> parse_toml_text(std::string_view text) {
  // Undecodable bytes are reported as a Read error, not as Parse, so a caller can tell them from
  // bad syntax.
  if (!is_valid_utf8(text))
    return std::unexpected(ConfigFileError(
        ConfigFileErrorKind::Read,
        Error(ErrorKind::InvalidData, "stream did not contain valid UTF-8")));
  std::string_view doc = text;
  // Drops a leading UTF-8 byte order mark, so the depth check and the parser both start at the
  // first real character.
  if (doc.starts_with("\xEF\xBB\xBF")) doc.remove_prefix(3);
  // Far deeper than any record nests; a text past it would exhaust the parser's stack.
  constexpr std::size_t kMaxDepth = 128;
  if (!toml_depth_within(doc, kMaxDepth)) return std::unexpected(parse_error());
  toml::parse_result parsed = toml::parse(doc);
  // This test of the result relies on toml++ being built without exceptions; otherwise toml::parse
  // throws on bad input and returns a plain table.
  if (!parsed) return std::unexpected(parse_error());
  return std::move(parsed).table();
}

namespace {

// A number per thread, unique among the live threads of the process.
std::uint64_t thread_number() {
  // The first thread to ask gets 1, the next 2. A thread keeps its number because mine is
  // thread_local.
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t mine = next.fetch_add(1);
  return mine;
}

// The name replaces the extension and stays in the target's directory, so the later rename does
// not cross file systems. For "/c/App2.toml", process 42, thread 1 and time 1700 it is
// "/c/App2.42_ThreadId(1)_1700". temporary_writer parses this form, so the two must change
// together.
fs::path temporary_path(const fs::path& target, std::uint64_t attempt) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count; the attempt number then keeps the names of
  // successive tries apart.
  const auto nanos = since.count() < 0
                         ? attempt
                         : static_cast<std::uint64_t>(
                               std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  fs::path tmp = target;
  tmp.replace_extension(fmt::format("{}_ThreadId({})_{}", ::getpid(), thread_number(), nanos));
  return tmp;
}

// The writer's pid when `name` is exactly a temporary name of temporary_path for a
// target of this stem: "<stem>.<pid>_ThreadId(<n>)_<nanos>".
std::optional<pid_t> temporary_writer(std::string_view name, std::string_view stem) {
  // The dot must follow the stem directly: for the stem "App", a file "App2.42_ThreadId(1)_17"
  // belongs to another target and is refused.
  if (!name.starts_with(stem) || !name.substr(stem.size()).starts_with('.')) return std::nullopt;
  std::string_view rest = name.substr(stem.size() + 1);
  // Takes a number and the literal after it off the front of rest. Signs, blanks, a missing number
  // and a value beyond 64 bits all give nullopt.
  const auto digits = [&rest](std::string_view after) -> std::optional<std::uint64_t> {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    if (ec != std::errc{} || end == rest.data()) return std::nullopt;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    if (!rest.starts_with(after)) return std::nullopt;
    rest.remove_prefix(after.size());
    return n;
  };
  const auto pid = digits("_ThreadId(");
  // The calls run from left to right and each consumes its part: "42_ThreadId(1)_17" shrinks to
  // "1)_17", then "17", then nothing. The upper limit keeps the cast to pid_t from changing the
  // value.
  if (!pid || *pid == 0 || *pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max()) ||
      !digits(")_") || !digits("") || !rest.empty())
    return std::nullopt;
  return static_cast<pid_t>(*pid);
}

// Temporary files of this target that a killed writer left behind: only regular files
// of the exact name pattern whose writing process is gone; a link is never followed.
void remove_stale_temporaries(const fs::path& target) {
  const fs::path parent = target.parent_path();
  // The type check and the removal both go through this descriptor, so they act on the same
  // directory even if its path is changed meanwhile.
  auto dir = port::open_directory_nofollow(parent.string());
  // Cleaning up is optional work after a finished save, so failures here are not reported.
  if (!dir) return;
  const std::string stem = target.stem().string();
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto pid = temporary_writer(name, stem);
    // Files of this process are skipped because another thread may still be writing one. If a dead
    // writer's pid is in use again, its file stays until a later save finds that pid gone.
    if (!pid || *pid == port::current_pid() || port::process_exists(*pid)) continue;
    auto st = port::status_at_nofollow(dir->get(), name);
    if (st && st->type == port::FileType::Regular)
      (void)port::remove_entry_at(dir->get(), name, false);
  }
}

ConfigResult<void> write_error(ConfigFileErrorKind kind, int err) {
  return std::unexpected(ConfigFileError(kind, Error::from_errno(err)));
}

}  // namespace

ConfigResult<void> store_config_file_text(std::string_view suffix, std::string_view text) {
  auto stored = store_toml_text(config_file_path(suffix), text);
  // The failure is logged here and still returned. The text is escaped because a bad directory
  // error includes the path.
  if (!stored) LOG_ERROR("qmz_common::config", "Failed to store {} config: {}", suffix,
                          log::escaped(stored.error().message()));
  return stored;
}

// Writers in different threads or processes use different temporary names, so they do not mix
// their bytes; the last rename decides which whole text remains. Any failure up to the rename
// leaves the old file as it was.
ConfigResult<void> store_toml_text(const fs::path& path, std::string_view text) {
  const fs::path parent = path.parent_path();
  // Refuses a path such as "/" that names no file, and also a bare "x.toml", whose parent is
  // empty, before anything is created.
  if (parent.empty() || !path.has_filename())
    return std::unexpected(
        ConfigFileError(ConfigFileErrorKind::BadDirectory, {}, path.string()));
  if (auto made = port::create_private_directories(parent); !made)
    return std::unexpected(ConfigFileError(ConfigFileErrorKind::CreateDirectory, made.error()));

  // A fresh name that nobody else holds: O_EXCL refuses an existing file and
  // O_NOFOLLOW a planted link, and the file is private from its first byte.
  int fd = -1;
  fs::path tmp;
  for (std::uint64_t attempt = 1;; ++attempt) {
    tmp = temporary_path(path, attempt);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    // Only a name that is already taken is tried again, up to 100 attempts. Any other error would
    // recur, so it ends the loop at once.
    if (errno != EEXIST || attempt >= 100) return write_error(ConfigFileErrorKind::OpenForWriting, errno);
  }
  // Callers pass errno as an argument, so its value is fixed before close and unlink can change
  // it. Use this only while fd is open, as it closes it.
  auto abandon = [&](ConfigFileErrorKind kind, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return write_error(kind, err);
  };
  // The mode given to open is reduced by the umask, while fchmod sets exactly 0600.
  if (::fchmod(fd, 0600) != 0) return abandon(ConfigFileErrorKind::SetPermissions, errno);
  std::size_t done = 0;
  while (done < text.size()) {
    // A write may take only part of the text, so done advances by what was accepted and the rest
    // is offered again.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 sets no errno, so EIO stands in for it; carrying on instead could loop
    // forever.
    if (n <= 0) return abandon(ConfigFileErrorKind::Write, n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  // On stable storage before it replaces the old file, so a crash leaves one whole file.
  if (auto synced = port::full_sync(fd); !synced)
    return abandon(ConfigFileErrorKind::Write, synced.error().os_code());
  // A failed close can be the first report of a lost write, so the file must not replace the
  // target. The descriptor must not be closed a second time, which is why abandon is not used.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return write_error(ConfigFileErrorKind::Write, err);
  }
  // The rename swaps the files in one step: a reader that opens the path gets the old text or the
  // new one, not a partial one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return write_error(ConfigFileErrorKind::Write, err);
  }
  // Runs only once the new file is in place. The result of syncing the directory is ignored too,
  // because the target already holds the new text.
  remove_stale_temporaries(path);
  (void)port::sync_directory(parent);
  return {};
}

// --- writer ---------------------------------------------------------------

std::string TomlWriter::key_text(std::string_view key) {
  // An empty key or one with other characters has to be quoted: proxy-url stays bare, while "a b"
  // and "a.b" get quotes. Without them the dot would split the key in two.
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  });
  return bare ? std::string(key) : string_text(key);
}

std::string TomlWriter::string_text(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  for (const char ch : value) {
    // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would count
    // as control characters below 0x20.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{:04X}", c);
        else
          out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

namespace {

std::string float_text(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  // Gives the shortest text that reads back as the same double. 0.1 gives "0.1" and 1e300 gives
  // "1e+300", both kept as they are; 3.0 gives "3", which would load as an integer and so becomes
  // "3.0".
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, end);
  // TOML floats need a fraction or an exponent.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

template <class T>
std::string streamed(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

}  // namespace

// Renders a node on one line and calls itself for array items and table members, so the call depth
// follows the nesting of the value.
std::string TomlWriter::value_text(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return string_text(node.as_string()->get());
    case toml::node_type::integer: return std::to_string(node.as_integer()->get());
    case toml::node_type::floating_point: return float_text(node.as_floating_point()->get());
    case toml::node_type::boolean: return node.as_boolean()->get() ? "true" : "false";
    case toml::node_type::date: return streamed(node.as_date()->get());
    case toml::node_type::time: return streamed(node.as_time()->get());
    case toml::node_type::date_time: return streamed(node.as_date_time()->get());
    case toml::node_type::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : *node.as_array()) {
        if (!first) out += ", ";
        first = false;
        out += value_text(item);
      }
      return out + "]";
    }
    case toml::node_type::table: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, v] : *node.as_table()) {
        // The opening blank comes with the first member, so an empty table gives "{}" and one with
        // two members "{ a = 1, b = 2 }".
        out += first ? " " : ", ";
        first = false;
        out += key_text(k.str()) + " = " + value_text(v);
      }
      return out + (first ? "}" : " }");
    }
    case toml::node_type::none: break;
  }
  // An empty string keeps the line valid TOML when the node has no usable type.
  return "\"\"";
}

// Quotes the key where needed but copies the value unchanged, so callers must pass finished TOML
// text.
void TomlWriter::line(std::string_view key, std::string_view value_text) {
  out_ += key_text(key);
  out_ += " = ";
  out_ += value_text;
  out_ += '\n';
}

void TomlWriter::string(std::string_view key, std::string_view value) {
  line(key, string_text(value));
}
void TomlWriter::integer(std::string_view key, std::int64_t value) {
  line(key, std::to_string(value));
}
void TomlWriter::boolean(std::string_view key, bool value) { line(key, value ? "true" : "false"); }
void TomlWriter::value(std::string_view key, const toml::node& value) {
  line(key, value_text(value));
}

// Writes bytes as numbers, because they need not be valid UTF-8. The bytes 01 FF and an empty
// second array give [[1, 255], []]; without the unsigned cast FF could appear as -1.
void TomlWriter::byte_arrays(std::string_view key, std::initializer_list<std::string_view> arrays) {
  std::string text = "[";
  bool first_array = true;
  for (std::string_view bytes : arrays) {
    if (!first_array) text += ", ";
    first_array = false;
    text += '[';
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i) text += ", ";
      text += std::to_string(static_cast<unsigned char>(bytes[i]));
    }
    text += ']';
  }
  text += ']';
  line(key, text);
}

// Every member written after this belongs to the new table until the next header. The blank line
// is left out at the start of the text.
void TomlWriter::table(std::string_view name) {
  if (!out_.empty()) out_ += '\n';
  out_ += '[' + key_text(name) + "]\n";
}

void TomlWriter::table(std::string_view parent, std::string_view name) {
  if (!out_.empty()) out_ += '\n';
  // Each part is quoted separately, so parent "peers" and name "a.b" give [peers."a.b"], two
  // levels and not three.
  out_ += '[' + key_text(parent) + '.' + key_text(name) + "]\n";
}

// --- member readers -------------------------------------------------------

ConfigResult<void> read_string(const toml::table& t, std::string_view key, std::string& out) {
  // A missing key counts as success, while a value that is not a string is an error and leaves out
  // unchanged.
  const toml::node* n = t.get(key);
  if (n == nullptr) return {};
  const auto* s = n->as_string();
  if (s == nullptr) return std::unexpected(parse_error());
  out = s->get();
  return {};
}

ConfigResult<void> read_i32(const toml::table& t, std::string_view key, std::int32_t& out) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return {};
  const auto* i = n->as_integer();
  // TOML integers have 64 bits, so the range is checked before the cast: 2147483648 is refused and
  // does not wrap to a negative number. A float such as 1.0 is refused as well.
  if (i == nullptr || i->get() < INT32_MIN || i->get() > INT32_MAX)
    return std::unexpected(parse_error());
  out = static_cast<std::int32_t>(i->get());
  return {};
}

ConfigResult<void> read_bool(const toml::table& t, std::string_view key, bool& out) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return {};
  // Only true and false are accepted; the integer 1 and the string "true" are errors.
  const auto* b = n->as_boolean();
  if (b == nullptr) return std::unexpected(parse_error());
  out = b->get();
  return {};
}

}  // namespace qmz_common::config
