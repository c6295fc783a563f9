/*
 * Copies text byte by byte into a new string and escapes on the way; the bare and the quoted form
 * share one loop and differ in how they treat a quotation mark.
 */
#include "libs/qmz_common/src/log/outside_text.h"

#include <fmt/format.h>

namespace qmz_common::log {

namespace {

void append_escaped(std::string& out, std::string_view text, bool quote) {
  for (char ch : text) {
    // Unsigned, because a negative char from a UTF-8 sequence would compare below 0x20 and be
    // escaped.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\' || (quote && c == '"')) {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7F) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
    } else {
      out += ch;
    }
  }
}

}  // namespace

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, false);
  return out;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  append_escaped(out, text, true);
  out += '"';
  return out;
}

}  // namespace qmz_common::log
