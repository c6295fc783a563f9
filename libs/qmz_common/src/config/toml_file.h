// The TOML layer of every configuration file: the error kinds with their fixed texts,
// the reader (UTF-8 checked before parsing, a leading byte-order mark skipped), the
// atomic writer (a private temporary file beside the target, flushed, then renamed
// over it; created directories are private too), and a writer of TOML text that keeps
// the order in which members are added (toml++ would sort them).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "libs/qmz_common/src/error/error.h"
#include "libs/qmz_common/src/helpers/toml.h"

namespace qmz_common::config {

enum class ConfigFileErrorKind {
  Parse,
  CreateDirectory,
  OpenForReading,
  BadDirectory,
  Serialize,
  Write,
  Read,
  OpenForWriting,
  SetPermissions,
};

class ConfigFileError {
 public:
  ConfigFileError(ConfigFileErrorKind kind, Error cause = {}, std::string path = {})
      : kind_(kind), cause_(std::move(cause)), path_(std::move(path)) {}

  ConfigFileErrorKind kind() const noexcept { return kind_; }
  // The fixed text of the kind; the underlying system error is not part of it.
  std::string message() const;
  // The system error behind an open or read failure (NotFound, InvalidData, ...); a
  // file that is not there carries the kind and the number only.
  const Error& cause() const noexcept { return cause_; }
  bool is_not_found() const noexcept {
    return kind_ == ConfigFileErrorKind::OpenForReading && cause_.kind() == ErrorKind::NotFound;
  }

 private:
  ConfigFileErrorKind kind_;
  Error cause_;
  std::string path_;  // for "Bad configuration directory"
};

template <class T>
using ConfigResult = std::expected<T, ConfigFileError>;

// Reads and parses a TOML file.
ConfigResult<toml::table> load_toml_table(const std::filesystem::path& path);
// The same for the file's content: UTF-8 checked (kind read), a leading byte-order mark
// skipped, nesting bounded and parsed (kind parse).
ConfigResult<toml::table> parse_toml_text(std::string_view text);

// Writes text atomically to path.
ConfigResult<void> store_toml_text(const std::filesystem::path& path, std::string_view text);
// The same for the configuration file of a suffix (config_file_path); a failure is
// also logged: "Failed to store {suffix} config: {why}".
ConfigResult<void> store_config_file_text(std::string_view suffix, std::string_view text);

// A record readable from a TOML table: `static ConfigResult<T> from_toml(const toml::table&)`.
template <class T>
ConfigResult<T> load_toml_file(const std::filesystem::path& path) {
  auto table = load_toml_table(path);
  if (!table) return std::unexpected(table.error());
  return T::from_toml(*table);
}

// A record writable as TOML text: `std::string to_toml() const`.
template <class T>
ConfigResult<void> store_toml_file(const std::filesystem::path& path, const T& record) {
  return store_toml_text(path, record.to_toml());
}

// TOML text in the order members are added. Keys are written bare when they can be,
// strings as basic strings with every control character and DEL escaped, so that
// whatever is written loads back equal.
class TomlWriter {
 public:
  void string(std::string_view key, std::string_view value);
  void integer(std::string_view key, std::int64_t value);
  void boolean(std::string_view key, bool value);
  // Any TOML value, written inline (tables as inline tables).
  void value(std::string_view key, const toml::node& value);
  void byte_arrays(std::string_view key, std::initializer_list<std::string_view> arrays);
  // "[name]"; later members belong to it.
  void table(std::string_view name);
  // "[a.b]" for a table inside a table.
  void table(std::string_view parent, std::string_view name);

  void reserve(std::size_t bytes) { out_.reserve(bytes); }
  std::string take() { return std::move(out_); }
  const std::string& text() const noexcept { return out_; }

  static std::string key_text(std::string_view key);
  static std::string string_text(std::string_view value);
  static std::string value_text(const toml::node& value);

 private:
  void line(std::string_view key, std::string_view value_text);
  std::string out_;
};

// Member readers for from_toml: a missing member leaves the output unchanged; a member
// of another type fails the whole load with the parse kind.
ConfigResult<void> read_string(const toml::table& t, std::string_view key, std::string& out);
ConfigResult<void> read_i32(const toml::table& t, std::string_view key, std::int32_t& out);
ConfigResult<void> read_bool(const toml::table& t, std::string_view key, bool& out);
ConfigFileError parse_error();

}  // namespace qmz_common::config
