/*
 * Appends JSON tokens to a caller's string; commas, colons and brackets are left to the caller.
 * Strings are copied in runs between the characters that need escaping. Both float widths share
 * append_float, which takes the shortest digits from std::to_chars and places the decimal point
 * itself; the write functions turn non-finite values into null first, while the format functions
 * give them names.
 */
#include "libs/qmz_common/src/json/writer.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace qmz_common::json {

void write_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the plain bytes before this one. For a"b the quote at index 1 flushes "a" and sets
    // run to 2; the "b" is copied after the loop.
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        out.append(esc, 6);
      }
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void write_int(std::string& out, std::int64_t value) {
  // The longest 64-bit integer takes 20 characters, sign included, so the conversion always fits.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void write_uint(std::string& out, std::uint64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void write_bool(std::string& out, bool value) { out.append(value ? "true" : "false"); }
void write_null(std::string& out) { out.append("null"); }

namespace {

// Lays out the shortest digits of a finite value: `max_point` is the largest
// position of the decimal point that is still written without an exponent.
template <class F>
void append_float(std::string& out, F value, int max_point) {
  if (value == 0) {
    // Negative zero compares equal to zero, so its sign has to be read from the sign bit.
    out.append(std::signbit(value) ? "-0.0" : "0.0");
    return;
  }
  // Scientific form gives the shortest digits: "-1.2345e-07".
  char sci[48];
  const auto r = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* p = sci;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[32];
  int n = 0;
  for (; p < r.ptr && *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  int exp10 = 0;  // exponent of the first digit
  // p stands on the 'e'. std::from_chars accepts a minus but not a plus, so a plus is stepped
  // over.
  std::from_chars(p + 1 + (p[1] == '+'), r.ptr, exp10);
  const int point = exp10 + 1;  // digits before the decimal point
  // A whole number: 100 has the single digit 1 and point 3, so two zeros are added, then ".0" to
  // keep it a float when read back.
  if (point >= n && point <= max_point) {
    out.append(digits, n);
    out.append(static_cast<std::size_t>(point - n), '0');
    out.append(".0");
  } else if (point >= 1 && point <= max_point) {
    out.append(digits, point);
    out.push_back('.');
    out.append(digits + point, n - point);
  } else if (point > -6 && point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, n);
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, n - 1);
    }
    out.push_back('e');
    // Written as a plain integer, the exponent has no plus sign or leading zeros: "1e20", "1e-7".
    write_int(out, exp10);
  }
}

template <class F>
std::string format_float(F value, int max_point) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  append_float(out, value, max_point);
  return out;
}

}  // namespace

void write_f32(std::string& out, float value) {
  if (!std::isfinite(value)) return write_null(out);
  // Passed on as a float, not widened, so the digits are the shortest for single precision: 0.1f
  // gives 0.1, not 0.10000000149011612.
  append_float(out, value, 13);
}

void write_f64(std::string& out, double value) {
  if (!std::isfinite(value)) return write_null(out);
  append_float(out, value, 16);
}

std::string format_f32(float value) { return format_float(value, 13); }
std::string format_f64(double value) { return format_float(value, 16); }

}  // namespace qmz_common::json
