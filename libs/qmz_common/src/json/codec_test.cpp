/*
 * Pins down the JSON codec's behaviour as exact texts: what is written, what is read back and the
 * wording of each refusal tested. Four small types cover a record with defaults, a tagged record
 * and both enum styles, and their descriptions are built at compile time. Reads go through
 * from_json, so each one parses the text and then walks the value. Refusals go through one helper
 * that turns the result into a string. The tests share these types but no state, so they can run
 * in any order.
 */
#include "libs/qmz_common/src/json/codec.h"

#include <map>

#include <gtest/gtest.h>

namespace codec_test {

using namespace qmz_common::json;

// The member initialisers are the defaults that a missing field keeps, so changing one changes
// what an empty object reads as.
struct Point {
  std::string label;
  std::int32_t x = 0;
  std::optional<std::string> note;
  bool operator==(const Point&) const = default;
};
// Found by argument-dependent lookup, so it must stay in the namespace of Point. The field order
// here is both the order of writing and the position of each value in the array form.
constexpr auto json_record(const Point*) {
  // Empty label and absent note are left out when writing, while x is written even when 0. The
  // defaults set at the end hold when Point is read by itself; as the content of a StructCase
  // every field is required.
  return record("Point", field("label", &Point::label).omit_empty(), field("x", &Point::x),
                field("note", &Point::note).omit_empty())
      .with_defaults();
}

struct Pen {
  float x = 0;
  std::uint32_t argb = 0;
  bool operator==(const Pen&) const = default;
};
// The tag is written first but is not a field, so reading treats "t" as an unknown member. No
// defaults are set, so both fields must be present.
constexpr auto json_record(const Pen*) {
  return record("Pen", field("x", &Pen::x), field("argb", &Pen::argb)).with_tag();
}

// The order of the cases fixes the variant index: Dot is 0 and Labelled is 4. Dot and Maybe can be
// read without "c", the first because it has no content and the second because its payload is an
// optional.
struct Shape : AdjacentEnum<Shape, "Shape",  //
                            UnitCase<"Dot">,
                            Case<"Circle", std::uint32_t>,
                            Case<"Maybe", std::optional<bool>>,
                            TupleCase<"Line", std::int32_t, std::int32_t>,
                            StructCase<"Labelled", Point>> {};

// Alt and Tab both carry Unit, so the variant index alone tells them apart. Access by payload type
// would be ambiguous, which is why the codec works by index.
struct Key : ExternalEnum<Key, "Key",  //
                          UnitCase<"Alt">,
                          UnitCase<"Tab">,
                          Case<"Char", char32_t>,
                          Case<"Code", std::uint16_t>> {};

// A successful read gives "(read)", so a text that should have been refused shows up as a plain
// string mismatch rather than as access to an error that is not there.
template <class T>
std::string error_of(std::string_view text) {
  auto r = from_json<T>(text);
  if (r) return "(read)";
  return r.error().message();
}

TEST(JsonCodec, Integers) {
  EXPECT_EQ(from_json<std::int32_t>("-2147483648").value(), INT32_MIN);
  // The kind is right and the range wrong, hence "invalid value". A wrong kind, such as the float
  // 1.0 below, gives "invalid type" even when the number is whole.
  EXPECT_EQ(error_of<std::int32_t>("2147483648"),
            "invalid value: integer `2147483648`, expected i32");
  // The range check compares mathematical values; a plain cast would have turned -1 into
  // 18446744073709551615.
  EXPECT_EQ(error_of<std::uint64_t>("-1"), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(from_json<std::uint64_t>("18446744073709551615").value(), UINT64_MAX);
  EXPECT_EQ(error_of<std::int64_t>("1.0"), "invalid type: floating point `1.0`, expected i64");
  EXPECT_EQ(error_of<std::uint16_t>("65536"), "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(error_of<std::uint8_t>("\"1\""), "invalid type: string \"1\", expected u8");
  EXPECT_EQ(error_of<bool>("1"), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(error_of<std::string>("null"), "invalid type: null, expected a string");
}

// In the integer case below, 16777217 is 2^24 + 1, halfway between the floats 16777216 and
// 16777218, and the tie goes to the even one, 16777216.
TEST(JsonCodec, FloatsNarrowToNearest) {
  EXPECT_EQ(from_json<float>("0.1").value(), 0.1f);
  // An integer goes straight to the nearest float, not through a double.
  EXPECT_EQ(from_json<float>("16777217").value(), 16777216.0f);
  // This is -2^63, the lowest 64-bit integer and a power of two, so a float holds it exactly.
  EXPECT_EQ(from_json<float>("-9223372036854775808").value(), -9223372036854775808.0f);
  EXPECT_EQ(from_json<float>("1e300").value(), std::numeric_limits<float>::infinity());
  EXPECT_EQ(from_json<float>("-1e300").value(), -std::numeric_limits<float>::infinity());
  // Halfway between the largest float and 2^128 already rounds to an infinity.
  EXPECT_EQ(from_json<float>("3.4028235677973366e38").value(), std::numeric_limits<float>::infinity());
  // Slightly above the largest float, about 3.40282347e38, but below the halfway point tested
  // above, so it rounds down and stays finite.
  EXPECT_EQ(from_json<float>("3.4028235e38").value(), std::numeric_limits<float>::max());
  EXPECT_EQ(error_of<float>("null"), "invalid type: null, expected f32");
}

TEST(JsonCodec, Containers) {
  using Pair = std::pair<std::string, std::optional<std::string>>;
  // Position carries the meaning in an array, so an absent optional must be written as null and
  // cannot be dropped.
  EXPECT_EQ(to_json(Pair{"a", std::nullopt}), R"(["a",null])");
  EXPECT_EQ(from_json<Pair>(R"(["a","b"])").value(), (Pair{"a", "b"}));
  // A short array is reported with the tuple's own description and a long one with the element
  // count, because read_tuple checks the two cases separately. The elements both sides have are
  // read first, so a bad element is reported before a wrong length.
  EXPECT_EQ(error_of<Pair>(R"(["a"])"), "invalid length 1, expected a tuple of size 2");
  EXPECT_EQ(error_of<Pair>(R"(["a",null,1])"), "invalid length 3, expected 2 elements in sequence");
  EXPECT_EQ(error_of<Pair>(R"({})"), "invalid type: map, expected a tuple of size 2");

  using Bytes = std::vector<std::uint8_t>;
  EXPECT_EQ(to_json(Bytes{1, 2}), "[1,2]");
  EXPECT_EQ(to_json(Bytes{}), "[]");
  EXPECT_EQ(error_of<Bytes>("[256]"), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(error_of<Bytes>("\"ab\""), "invalid type: string \"ab\", expected a sequence");

  using Id = std::array<std::uint8_t, 2>;
  EXPECT_EQ(from_json<Id>("[1,2]").value(), (Id{1, 2}));
  EXPECT_EQ(error_of<Id>("[1]"), "invalid length 1, expected an array of length 2");
  // Unlike a tuple, a fixed array uses the same expectation for too few and too many elements.
  EXPECT_EQ(error_of<Id>("[1,2,3]"), "invalid length 3, expected an array of length 2");

  using Map = std::map<std::string, std::string>;
  // The second "a" replaces the first through insert_or_assign, whereas a record refuses a
  // repeated field.
  EXPECT_EQ(from_json<Map>(R"({"a":"1","b":"2","a":"3"})").value(), (Map{{"a", "3"}, {"b", "2"}}));
  EXPECT_EQ(error_of<Map>(R"({"a":1})"), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(error_of<Map>("null"), "invalid type: null, expected a map");
  EXPECT_EQ(to_json(Map{{"a", "x"}, {"b", "y"}}), R"({"a":"x","b":"y"})");

  using Res = std::expected<Bytes, std::string>;
  EXPECT_EQ(to_json(Res{Bytes{7}}), R"({"Ok":[7]})");
  EXPECT_EQ(to_json(Res{std::unexpected("no")}), R"({"Err":"no"})");
  EXPECT_EQ(from_json<Res>(R"({"Ok":[]})").value(), Res{Bytes{}});
  EXPECT_EQ(from_json<Res>(R"({"Err":"x"})").value(), Res{std::unexpected("x")});
  // The bare name is a valid external tag but brings no content, and both Ok and Err need one.
  EXPECT_EQ(error_of<Res>(R"("Ok")"), "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(error_of<Res>(R"({"Ok":[],"Err":""})"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(error_of<Res>(R"({"ok":[]})"), "unknown variant `ok`, expected `Ok` or `Err`");
  EXPECT_EQ(error_of<Res>("5"), "invalid type: integer `5`, expected string or map");
}

TEST(JsonCodec, RecordWithDefaultsAndOmittedFields) {
  EXPECT_EQ(to_json(Point{"", 3, std::nullopt}), R"({"x":3})");
  EXPECT_EQ(to_json(Point{"p", -1, "n"}), R"({"label":"p","x":-1,"note":"n"})");
  EXPECT_EQ(from_json<Point>("{}").value(), Point{});
  // An unknown member is skipped together with everything nested in it.
  EXPECT_EQ(from_json<Point>(R"({"x":2,"other":[{"deep":[1]}],"label":"q"})").value(),
            (Point{"q", 2, std::nullopt}));
  // A short array fills the fields from the front: label is "a", while x and note keep their
  // defaults. Defaults do not excuse extra elements, as the four-element case below shows.
  EXPECT_EQ(from_json<Point>(R"(["a"])").value(), (Point{"a", 0, std::nullopt}));
  EXPECT_EQ(from_json<Point>(R"(["a",1,"z"])").value(), (Point{"a", 1, "z"}));
  EXPECT_EQ(error_of<Point>(R"(["a",1,"z",4])"), "invalid length 4, expected 3 elements in sequence");
  // The repeat is refused even though both values are equal, since the seen bit of the field is
  // tested before its value is read.
  EXPECT_EQ(error_of<Point>(R"({"x":1,"x":1})"), "duplicate field `x`");
  EXPECT_EQ(error_of<Point>("null"), "invalid type: null, expected struct Point");
  EXPECT_EQ(error_of<Point>(R"({"x":1.5})"), "invalid type: floating point `1.5`, expected i32");
}

TEST(JsonCodec, TaggedRecordWithRequiredFields) {
  EXPECT_EQ(to_json(Pen{0.5f, 255}), R"({"t":"Pen","x":0.5,"argb":255})");
  // The tag's value is not checked at all, so the number 7 passes.
  EXPECT_EQ(from_json<Pen>(R"({"argb":1,"t":7,"x":2})").value(), (Pen{2.0f, 1}));
  EXPECT_EQ(from_json<Pen>("[2,1]").value(), (Pen{2.0f, 1}));
  EXPECT_EQ(error_of<Pen>(R"({"x":1})"), "missing field `argb`");
  // Missing fields are looked for in declaration order after the members are read, so x is named
  // although argb is missing too.
  EXPECT_EQ(error_of<Pen>(R"({})"), "missing field `x`");
  EXPECT_EQ(error_of<Pen>("[2]"), "invalid length 1, expected struct Pen with 2 elements");
}

TEST(JsonCodec, AdjacentEnumForms) {
  EXPECT_EQ(to_json(Shape::make<"Dot">()), R"({"t":"Dot"})");
  EXPECT_EQ(to_json(Shape::make<"Circle">(5u)), R"({"t":"Circle","c":5})");
  // An absent optional still writes "c". Leaving it out is accepted on reading but not done on
  // writing.
  EXPECT_EQ(to_json(Shape::make<"Maybe">(std::nullopt)), R"({"t":"Maybe","c":null})");
  EXPECT_EQ(to_json(Shape::make<"Line">(1, -2)), R"({"t":"Line","c":[1,-2]})");
  EXPECT_EQ(to_json(Shape::make<"Labelled">(Point{"", 1, std::nullopt})),
            R"({"t":"Labelled","c":{"x":1}})");

  struct Ok {
    std::string_view text;
    Shape want;
  } reads[] = {
      {R"({"t":"Dot"})", Shape::make<"Dot">()},
      {R"({"c":null,"t":"Dot"})", Shape::make<"Dot">()},
      {R"({"t":{"Dot":null}})", Shape::make<"Dot">()},
      {R"(["Dot",null])", Shape::make<"Dot">()},
      {R"({"x":[{}],"c":7,"y":1,"t":"Circle","z":null})", Shape::make<"Circle">(7u)},
      {R"({"t":"Maybe"})", Shape::make<"Maybe">(std::nullopt)},
      {R"({"t":"Maybe","c":true})", Shape::make<"Maybe">(true)},
      {R"({"t":"\u004cine","c":[3,4]})", Shape::make<"Line">(3, 4)},
      {R"({"c":{"note":null,"label":"a","x":0},"t":"Labelled"})",
       Shape::make<"Labelled">(Point{"a", 0, {}})},
  };
  for (const auto& r : reads) {
    auto got = from_json<Shape>(r.text);
    // Must stop the test on failure, because the next line dereferences the result. The message is
    // built only when the check fails, so error() is not called on a good value.
    ASSERT_TRUE(got) << r.text << ": " << got.error().message();
    EXPECT_EQ(*got, r.want) << r.text;
  }

  // Rows that must be refused. A lone "c" reports the missing tag, as held content is not read
  // without one. A repeated "c" is caught on either side of the tag. Labelled with an empty object
  // lacks label despite Point's defaults, because StructCase switches them off.
  struct Bad {
    std::string_view text, error;
  } refusals[] = {
      {R"({})", "missing field `t`"},
      {R"({"c":5})", "missing field `t`"},
      {R"({"t":"Circle"})", "missing field `c`"},
      {R"({"t":"Dot","t":"Dot"})", "duplicate field `t`"},
      {R"({"c":1,"c":2,"t":"Circle"})", "duplicate field `c`"},
      {R"({"t":"Circle","c":1,"c":2})", "duplicate field `c`"},
      {R"({"t":"Dot","c":0})", "invalid type: integer `0`, expected unit variant Shape::Dot"},
      {R"({"t":"dot"})",
       "unknown variant `dot`, expected one of `Dot`, `Circle`, `Maybe`, `Line`, `Labelled`"},
      {R"({"t":5})", "invalid type: integer `5`, expected string or map"},
      {R"({"t":{"Dot":{}}})", "invalid type: map, expected unit"},
      {R"({"t":{}})", "invalid value: map, expected map with a single key"},
      {R"(["Dot"])", "invalid length 1, expected adjacently tagged enum Shape"},
      {R"([])", "invalid length 0, expected adjacently tagged enum Shape"},
      {R"(["Dot",null,1])", "invalid length 3, expected 2 elements in sequence"},
      {R"([0,null])", "invalid type: integer `0`, expected variant identifier"},
      {R"([{"Dot":null},null])", "invalid type: map, expected variant identifier"},
      {R"("Dot")", "invalid type: string \"Dot\", expected adjacently tagged enum Shape"},
      {R"({"t":"Line","c":[1]})", "invalid length 1, expected tuple variant Shape::Line with 2 elements"},
      {R"({"t":"Line","c":[1,2,3]})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"t":"Line","c":{}})", "invalid type: map, expected tuple variant Shape::Line"},
      {R"({"t":"Labelled","c":[]})", "invalid type: sequence, expected struct variant Shape::Labelled"},
      {R"({"t":"Labelled","c":{}})", "missing field `label`"},
      {R"({"c":1.5,"t":"Circle"})", "invalid type: floating point `1.5`, expected u32"},
  };
  for (const auto& r : refusals) EXPECT_EQ(error_of<Shape>(r.text), r.error) << r.text;
}

TEST(JsonCodec, ExternalEnumForms) {
  EXPECT_EQ(to_json(Key::make<"Tab">()), R"("Tab")");
  // The character is written as a JSON string, so a quote is escaped like in any other string.
  EXPECT_EQ(to_json(Key::make<"Char">(U'"')), R"({"Char":"\""})");
  EXPECT_EQ(to_json(Key::make<"Code">(std::uint16_t{36})), R"({"Code":36})");
  // The object form with null is accepted for a case without content and equals the bare name,
  // which is the form written.
  EXPECT_EQ(from_json<Key>(R"({"Alt":null})").value(), Key::make<"Alt">());
  EXPECT_EQ(from_json<Key>(R"({"Char":"é"})").value(), Key::make<"Char">(U'é'));
  // The length limit counts Unicode characters, not bytes: this one takes four bytes in UTF-8 and
  // is still a single char32_t.
  EXPECT_EQ(from_json<Key>(R"({"Char":"😀"})").value(), Key::make<"Char">(U'😀'));

  // For Alt with content the text says just "unit", without the enum and case names of the
  // adjacent form, because the external codec checks for null itself instead of calling the case's
  // reader.
  struct Bad {
    std::string_view text, error;
  } refusals[] = {
      {R"("Char")", "invalid type: unit variant, expected newtype variant"},
      {R"({"Char":"ab"})", "invalid value: string \"ab\", expected a character"},
      {R"({"Char":""})", "invalid value: string \"\", expected a character"},
      {R"({"Code":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"Alt":1})", "invalid type: integer `1`, expected unit"},
      {R"({"Alt":{}})", "invalid type: map, expected unit"},
      {R"({"Alt":null,"Tab":null})", "invalid value: map, expected map with a single key"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"("alt")", "unknown variant `alt`, expected one of `Alt`, `Tab`, `Char`, `Code`"},
      {"[]", "invalid type: sequence, expected string or map"},
  };
  for (const auto& r : refusals) EXPECT_EQ(error_of<Key>(r.text), r.error) << r.text;
}

TEST(JsonCodec, EnumAccessors) {
  Shape s = Shape::make<"Circle">(3u);
  EXPECT_TRUE(s.is<"Circle">());
  EXPECT_EQ(s.name(), "Circle");
  // Resolved at compile time from the zero-based declaration order; a name that is not a case
  // would not compile.
  EXPECT_EQ(Shape::index_of<"Labelled">, 4u);
  ASSERT_NE(s.get_if<"Circle">(), nullptr);
  EXPECT_EQ(*s.get_if<"Circle">(), 3u);
  // Asking for a case that is not the current one gives a null pointer, so callers must test it
  // before use.
  EXPECT_EQ(s.get_if<"Dot">(), nullptr);
}

}  // namespace codec_test
