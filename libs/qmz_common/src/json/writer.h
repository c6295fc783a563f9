// The compact JSON writer: appends tokens to a text buffer, with no whitespace
// anywhere. Strings are escaped minimally: quotation mark and reverse solidus with
// a reverse solidus, \b \f \n \r \t for those controls, \u00XX (lowercase hex) for
// the other characters below 0x20, every other byte as it is. Floats are written in
// their shortest round-trip digits (std::to_chars): "1.0", "12.34", "0.001", "1e-7",
// "1e13"; a non-finite value as null. Nothing here can fail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qmz_common::json {

void write_string(std::string& out, std::string_view text);
void write_int(std::string& out, std::int64_t value);
void write_uint(std::string& out, std::uint64_t value);
void write_bool(std::string& out, bool value);
void write_null(std::string& out);
// Single precision: the decimal point moves into the digits up to 13 places.
void write_f32(std::string& out, float value);
// Double precision: the same form, up to 16 places.
void write_f64(std::string& out, double value);

// The same float forms as text ("1.5", "1e20"); "NaN", "inf" or "-inf" when not finite.
std::string format_f32(float value);
std::string format_f64(double value);

}  // namespace qmz_common::json
