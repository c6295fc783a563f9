#include <cstddef>
#include <string_view>
#include <vector>

#include "libs/qmz_common/src/helpers/toml.h"

namespace qmz_common {

namespace {

constexpr std::size_t kRefused = std::string_view::npos;

bool is_ascii(char c) noexcept { return static_cast<unsigned char>(c) < 0x80; }

// Past a string that starts at text[i] (a quote); the whole rest when it is not closed;
// kRefused for a text the parser must not see.
std::size_t skip_string(std::string_view text, std::size_t i) {
  const char quote = text[i];
  const bool multi_line = text.substr(i, 3) == std::string_view(quote == '"' ? "\"\"\"" : "'''");
  const std::string_view close = multi_line ? text.substr(i, 3) : text.substr(i, 1);
  std::size_t j = i + close.size();
  while (j < text.size()) {
    if (quote == '"' && text[j] == '\\') {
      if (multi_line) {
        // The parser tests what follows a line-ending backslash for white space, and
        // its test of some non-ASCII characters is undefined behaviour.
        constexpr std::string_view kBlanks = " \t\r\n";
        std::size_t k = j + 1;
        while (k < text.size() && kBlanks.find(text[k]) != std::string_view::npos) ++k;
        if (k < text.size() && !is_ascii(text[k])) return kRefused;
      }
      j += 2;
      continue;
    }
    if (text.substr(j, close.size()) == close) {
      if (!multi_line) return j + 1;
      // Up to two quotes of the content may stand right before the closing three.
      std::size_t end = j + 3;
      while (end < text.size() && end < j + 5 && text[end] == quote) ++end;
      return end;
    }
    if (!multi_line && text[j] == '\n') return j;
    ++j;
  }
  return text.size();
}

}  // namespace

// One pass over the text that follows only what adds depth: the parts of a header or
// a key (dots outside quotes), arrays and inline tables. Strings and comments are
// skipped whole, so a dot or bracket inside them counts for nothing; dots of values
// (floats, dates) are not in a key. Text that is not TOML is left to the parser.
bool toml_depth_within(std::string_view text, std::size_t max_depth) {
  enum class Context { Top, Array, InlineTable };
  struct Level {
    Context context;
    std::size_t depth;  // of the table or array this level is
  };
  std::vector<Level> levels{{Context::Top, 0}};
  bool in_key = true;       // reading a key (or a header's name)
  bool in_header = false;   // the key is a header's name
  std::size_t key_parts = 1;
  std::size_t header_extra = 0;  // an array of tables adds a level
  char previous = '\n';          // the last character outside strings but blanks
  const auto value_depth = [&] {
    const Level& l = levels.back();
    return l.context == Context::Array ? l.depth + 1 : l.depth + key_parts;
  };
  const auto start_key = [&] {
    in_key = true;
    key_parts = 1;
  };

  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      // A string only begins a key part or a value; glued to another token the parser
      // reads it as part of that token, not as a string.
      const std::string_view may_precede = in_key ? "\n.[{," : "=[,\n";
      if (may_precede.find(previous) == std::string_view::npos) return false;
      previous = c;
      i = skip_string(text, i);
      if (i == kRefused) return false;
      continue;
    }
    // Never valid outside strings and comments, and the parser's white-space test of
    // some non-ASCII characters there is undefined behaviour.
    if (!is_ascii(c)) return false;
    if (c != ' ' && c != '\t' && c != '\r') previous = c;
    if (c == '#') {
      const std::size_t eol = text.find('\n', i);
      i = eol == std::string_view::npos ? text.size() : eol;
      continue;
    }
    Level& level = levels.back();
    if (in_key) {
      if (c == '.') {
        ++key_parts;
        if ((in_header ? key_parts + header_extra : value_depth()) > max_depth) return false;
      } else if (c == '[' && level.context == Context::Top && !in_header) {
        in_header = true;
        header_extra = 0;
        if (text.substr(i, 2) == "[[") {
          header_extra = 1;
          ++i;
        }
      } else if (c == ']' && in_header) {
        levels.front().depth = key_parts + header_extra;
        in_header = false;
        in_key = false;
        if (text.substr(i, 2) == "]]") ++i;
      } else if (c == '=' && !in_header) {
        in_key = false;
        if (value_depth() > max_depth) return false;
      } else if (c == '}' && level.context == Context::InlineTable) {
        levels.pop_back();  // an empty inline table, or one ending in a comma
        in_key = false;
      } else if (c == '\n' && level.context == Context::Top) {
        start_key();
        in_header = false;
      }
      ++i;
      continue;
    }
    switch (c) {
      case '[':
      case '{': {
        const std::size_t depth = value_depth();
        if (depth > max_depth) return false;
        levels.push_back({c == '[' ? Context::Array : Context::InlineTable, depth});
        if (c == '{') start_key();
        break;
      }
      case ']':
      case '}':
        if (levels.size() > 1) levels.pop_back();
        break;
      case ',':
        if (level.context == Context::InlineTable) start_key();
        break;
      case '\n':
        if (level.context == Context::Top) start_key();
        break;
      case ' ':
      case '\t':
      case '\r':
        break;
      default:
        // A bare value (number, date, boolean): the parser reads it up to a terminator
        // whatever it holds, quotes and brackets included.
        constexpr std::string_view kTerminators = " \t\r\n,]}#";
        while (i < text.size() && kTerminators.find(text[i]) == std::string_view::npos) {
          if (!is_ascii(text[i])) return false;
          previous = text[i++];
        }
        continue;
    }
    ++i;
  }
  return true;
}

}  // namespace qmz_common
