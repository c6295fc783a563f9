/*
 * Checks Document::parse and the reading side together, through the public interface only.
 * Accepted texts are walked with members() and element() to confirm order, kinds and decoded
 * strings; refused texts are checked for failure and for the form of their error message. The
 * nesting tests probe both sides of the depth limit.
 */
#include "libs/qmz_common/src/json/document.h"

#include <gtest/gtest.h>

#include "libs/qmz_common/src/helpers/utf8.h"

namespace qmz_common::json {
namespace {

TEST(JsonDocument, KeepsMemberOrderAndDuplicates) {
  auto doc = Document::parse(R"( {"b":1,"a":[true,null,"x"],"b":-2,"c":{}} )");
  ASSERT_TRUE(doc) << doc.error().message();
  ValueRef root = doc->root();
  ASSERT_TRUE(root.is_object());
  // Both "b" members count; duplicates are not merged.
  ASSERT_EQ(root.size(), 4u);
  std::vector<std::string_view> keys;
  for (auto m : root.members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string_view>{"b", "a", "b", "c"}));
  // The iterator carries its own document pointer and position, so it stays usable after the
  // temporary range is gone.
  auto it = root.members().begin();
  EXPECT_EQ((*it).value.kind(), Kind::Uint);
  ++it;
  ValueRef arr = (*it).value;
  ASSERT_EQ(arr.size(), 3u);
  EXPECT_TRUE(arr.element(0).boolean());
  EXPECT_TRUE(arr.element(1).is_null());
  EXPECT_EQ(arr.element(2).string(), "x");
  // This step must pass over the array's three elements to reach the second "b".
  ++it;
  EXPECT_EQ((*it).value.kind(), Kind::Int);
  EXPECT_EQ((*it).value.int_value(), -2);
  ++it;
  EXPECT_TRUE((*it).value.is_object());
  EXPECT_EQ((*it).value.size(), 0u);
}

TEST(JsonDocument, NumbersKeepTheirKind) {
  // The first two are the largest unsigned and the smallest signed 64-bit integers. 1.0 and 1e2
  // are whole numbers, yet their spelling makes them floats, and the minus sign alone makes -0 an
  // Int.
  auto doc = Document::parse("[18446744073709551615,-9223372036854775808,1.0,1e2,-0,0]");
  ASSERT_TRUE(doc);
  auto r = doc->root();
  EXPECT_EQ(r.element(0).kind(), Kind::Uint);
  EXPECT_EQ(r.element(0).uint_value(), 18446744073709551615u);
  EXPECT_EQ(r.element(1).kind(), Kind::Int);
  EXPECT_EQ(r.element(2).kind(), Kind::Float);
  EXPECT_EQ(r.element(3).kind(), Kind::Float);
  EXPECT_EQ(r.element(4).kind(), Kind::Int);
  EXPECT_EQ(r.element(5).kind(), Kind::Uint);
}

TEST(JsonDocument, DecodesEscapes) {
  auto doc = Document::parse(R"(["\u0043lose\n\ud83d\ude00\u0000"])");
  ASSERT_TRUE(doc);
  // The length is given because the text ends in a zero byte, at which a plain C string would
  // stop: 5 letters, 1 newline, 4 bytes of UTF-8 and the zero make 11.
  EXPECT_EQ(doc->root().element(0).string(), std::string_view("Close\n\xF0\x9F\x98\x80\0", 11));
}

TEST(JsonDocument, RefusesBadTexts) {
  const std::string_view cases[] = {
      "",
      " ",
      "{",
      "{\"a\":1,}",
      "[1,]",
      "{\"a\":1} x",
      "{} {}",
      "\xEF\xBB\xBF{}",            // byte order mark
      "\"\xC3\x28\"",              // bad UTF-8 inside a string
      "\"\xED\xA0\x80\"",          // encoded surrogate
      "\"\xC0\xAF\"",              // overlong
      "\"\\ud800\"",               // lone high surrogate
      "\"\\udc00\"",               // lone low surrogate
      "\"\\ud800\\u0041\"",        // high surrogate without its partner
      "\"a\nb\"",                  // raw control character
      "1e400",                     // beyond the double range
      "[01]",
      "{'a':1}",
      "/*c*/{}",
      "NaN",
      "\xFF",
  };
  for (auto text : cases) {
    auto r = Document::parse(text);
    // Only the refusal is checked here, not which rule caused it.
    ASSERT_FALSE(r) << text;
    // The message quotes the text; it stays valid UTF-8 when the text is not.
    EXPECT_TRUE(is_valid_utf8(r.error().message())) << r.error().message();
  }
}

TEST(JsonDocument, NestingLimit) {
  // nested(3) gives "[[[]]]".
  auto nested = [](int levels) {
    std::string s(static_cast<std::size_t>(levels), '[');
    s.append(static_cast<std::size_t>(levels), ']');
    return s;
  };
  EXPECT_TRUE(Document::parse(nested(127)));
  auto deep = Document::parse(nested(128));
  ASSERT_FALSE(deep);
  // This message comes from Builder, not from the parser, so it can be compared whole.
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded");
  // Objects count the same, and the limit holds for a text far deeper than it.
  std::string objects;
  // The innermost 1 is a scalar and adds no level, so this text is exactly 127 deep.
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  objects += "1";
  objects.append(127, '}');
  EXPECT_TRUE(Document::parse(objects));
  // Parsing stops at the 128th bracket, so the remaining depth is never explored.
  EXPECT_FALSE(Document::parse(nested(100000)));
  EXPECT_TRUE(Document::parse(nested(3), 3));
  EXPECT_FALSE(Document::parse(nested(4), 3));
}

TEST(JsonDocument, ErrorTextIsTheParsersOwn) {
  auto r = Document::parse("{\"a\":1} x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
  // The object fills columns 1 to 7 and the space is column 8, so the stray x is at 9.
  EXPECT_NE(r.error().message().find("parse error at line 1, column 9"), std::string::npos)
      << r.error().message();
  // Confirms that Builder cut the library's bracketed prefix off the message.
  EXPECT_EQ(r.error().message().find("[json.exception"), std::string::npos);
}

}  // namespace
}  // namespace qmz_common::json
