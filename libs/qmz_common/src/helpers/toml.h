// toml++ as the project uses it: no exceptions, compiled once (toml_impl.cpp).
#pragma once

#ifndef TOML_EXCEPTIONS
#define TOML_EXCEPTIONS 0
#endif
#ifndef TOML_HEADER_ONLY
#define TOML_HEADER_ONLY 0
#endif
#include <toml++/toml.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace qmz_common {

// Whether nothing in the TOML text nests deeper than `max_depth`: a header counts its
// name's parts (one more for an array of tables), a key its parts on top of its table,
// an array or inline table one level on top of where it stands. The parser recurses
// per level, so a text past a small bound is refused before it reaches the parser.
// Quoted key parts and strings are one part whatever dots they hold. Also refused: a
// non-ASCII character outside strings and comments (never valid there), and one after
// a line-ending backslash in a multi-line string: the parser's white-space test of some
// of them is undefined behaviour.
bool toml_depth_within(std::string_view text, std::size_t max_depth);

// One TOML value of any type, as a copyable, comparable value (deep copy; equality by
// type and content).
class TomlValue {
 public:
  TomlValue() { holder_.push_back(std::string()); }
  explicit TomlValue(const toml::node& node) { holder_.push_back(node); }
  static TomlValue string(std::string s) {
    TomlValue v;
    v.holder_.clear();
    v.holder_.push_back(std::move(s));
    return v;
  }

  const toml::node& node() const { return *holder_.get(0); }
  bool is_string() const { return node().is_string(); }
  // The text when the value is a string.
  const std::string* as_string() const {
    const auto* s = node().as_string();
    return s ? &s->get() : nullptr;
  }

  friend bool operator==(const TomlValue& a, const TomlValue& b) { return a.holder_ == b.holder_; }

 private:
  toml::array holder_;  // exactly one element
};

}  // namespace qmz_common
