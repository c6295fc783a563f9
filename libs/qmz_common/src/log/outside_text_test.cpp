/*
 * Runs one table of texts through both the bare and the quoted form, from plain and empty input to
 * control bytes, an embedded zero byte and UTF-8.
 */
#include "libs/qmz_common/src/log/outside_text.h"

#include <gtest/gtest.h>

namespace qmz_common::log {
namespace {

TEST(OutsideText, ControlCharactersCannotBreakOrForgeARecord) {
  // The input is a view and not a C string, so that the text with a zero byte inside can carry its
  // full length of 3.
  struct Case {
    std::string_view text;
    const char* escaped;
    const char* quoted;
  } cases[] = {
      {"relay.example:21116", "relay.example:21116", "\"relay.example:21116\""},
      {"", "", "\"\""},
      {"a\nINFO forged", "a\\u{a}INFO forged", "\"a\\u{a}INFO forged\""},
      {"\r\t\x1b[2J\x7f", "\\u{d}\\u{9}\\u{1b}[2J\\u{7f}", "\"\\u{d}\\u{9}\\u{1b}[2J\\u{7f}\""},
      {std::string_view("a\0b", 3), "a\\u{0}b", "\"a\\u{0}b\""},
      // A literal "\u{a}" in the text stays apart from an escaped line feed.
      {"\\u{a}", "\\\\u{a}", "\"\\\\u{a}\""},
      {"say \"hi\"", "say \"hi\"", "\"say \\\"hi\\\"\""},
      {"grüß", "grüß", "\"grüß\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escaped(c.text), c.escaped) << c.escaped;
    EXPECT_EQ(quoted(c.text), c.quoted) << c.quoted;
  }
}

}  // namespace
}  // namespace qmz_common::log
