/*
 * Checks the exact text that the JSON writers append for strings, integers, floats and doubles.
 * The tables pair an input with its expected output and start each case from an empty string, so a
 * failure belongs to one value. Non-finite numbers take two forms: write_f32 yields a JSON null,
 * while the format functions return a readable word.
 */
#include "libs/qmz_common/src/json/writer.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace qmz_common::json {
namespace {

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", R"("")"},
      {"plain/ascii", R"("plain/ascii")"},
      {"a\nb\"c\x01", R"("a\nb\"c\u0001")"},
      {"\\ \b \f \r \t", R"("\\ \b \f \r \t")"},
      {std::string_view("\x00\x1f\x7f", 3), "\"\\u0000\\u001f\x7f\""},
      {"é€😀", "\"é€😀\""},
  };
  for (const auto& c : cases) {
    std::string out;
    write_string(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

// One string takes all three numbers, which shows that the writers append and leave earlier text
// alone. The extremes would show a wrong sign or a narrowed type.
TEST(JsonWriter, Integers) {
  std::string out;
  write_int(out, -5);
  out.push_back(' ');
  write_int(out, std::numeric_limits<std::int64_t>::min());
  out.push_back(' ');
  write_uint(out, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(out, "-5 -9223372036854775808 18446744073709551615");
}

// The rows pin where the notation changes: 0.000001 and 1e12 stay plain, 1e-7 and 1e13 take an
// exponent. Plain whole numbers keep ".0". Digits are the shortest for a float, so 0.1f must not
// print as 0.10000000149.
TEST(JsonWriter, SinglePrecisionForms) {
  struct Case {
    float in;
    std::string_view out;
  } cases[] = {
      {0.5f, "0.5"},
      {10.0f, "10.0"},
      {0.1f, "0.1"},
      {1.0f, "1.0"},
      {20.0f, "20.0"},
      {120.0f, "120.0"},
      {12.34f, "12.34"},
      {0.001f, "0.001"},
      {0.001234f, "0.001234"},
      {0.000001f, "0.000001"},
      {1e-7f, "1e-7"},
      {1.5e-7f, "1.5e-7"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {1e20f, "1e20"},
      {1e30f, "1e30"},
      {1.234e33f, "1.234e33"},
      {-2.5f, "-2.5"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {std::numeric_limits<float>::max(), "3.4028235e38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_f32(out, c.in);
    EXPECT_EQ(out, c.out) << c.out;
  }
  for (float f : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                  -std::numeric_limits<float>::infinity()}) {
    std::string out;
    write_f32(out, f);
    EXPECT_EQ(out, "null");
  }
}

// Doubles stay plain further up than floats: 1e15 is written out, 1e16 is not.
TEST(JsonWriter, DoublePrecisionForms) {
  struct Case {
    double in;
    std::string_view out;
  } cases[] = {
      {1.5, "1.5"}, {0.1, "0.1"}, {1e15, "1000000000000000.0"}, {1e16, "1e16"},
      {1e-300, "1e-300"}, {-0.0, "-0.0"}, {123456.789, "123456.789"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_f64(out, c.in);
    EXPECT_EQ(out, c.out) << c.out;
  }
  EXPECT_EQ(format_f64(std::nan("")), "NaN");
  EXPECT_EQ(format_f32(-std::numeric_limits<float>::infinity()), "-inf");
}

}  // namespace
}  // namespace qmz_common::json
