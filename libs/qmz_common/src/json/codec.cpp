#include "libs/qmz_common/src/json/codec.h"
#include "libs/qmz_common/src/helpers/utf8.h"

#include <cfloat>

namespace qmz_common::json {

namespace {

std::unexpected<Error> error(std::string text) {
  return std::unexpected(Error(ErrorKind::InvalidData, std::move(text)));
}

}  // namespace

std::string describe(ValueRef found) {
  switch (found.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return found.boolean() ? "boolean `true`" : "boolean `false`";
    case Kind::Int: return fmt::format("integer `{}`", found.int_value());
    case Kind::Uint: return fmt::format("integer `{}`", found.uint_value());
    case Kind::Float: return fmt::format("floating point `{}`", format_f64(found.float_value()));
    case Kind::String: {
      std::string out = "string ";
      write_string(out, found.string());
      return out;
    }
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
    case Kind::Key: break;
  }
  return "value";
}

std::unexpected<Error> invalid_type(ValueRef found, std::string_view expected) {
  return invalid_type(describe(found), expected);
}
std::unexpected<Error> invalid_type(std::string_view found, std::string_view expected) {
  return error(fmt::format("invalid type: {}, expected {}", found, expected));
}
std::unexpected<Error> invalid_value(ValueRef found, std::string_view expected) {
  return invalid_value(describe(found), expected);
}
std::unexpected<Error> invalid_value(std::string_view found, std::string_view expected) {
  return error(fmt::format("invalid value: {}, expected {}", found, expected));
}
std::unexpected<Error> invalid_length(std::size_t length, std::string_view expected) {
  return error(fmt::format("invalid length {}, expected {}", length, expected));
}
std::unexpected<Error> missing_field(std::string_view name) {
  return error(fmt::format("missing field `{}`", name));
}
std::unexpected<Error> duplicate_field(std::string_view name) {
  return error(fmt::format("duplicate field `{}`", name));
}

std::unexpected<Error> unknown_variant(std::string_view name,
                                       std::span<const std::string_view> names) {
  std::string expected;
  switch (names.size()) {
    case 0: expected = "there are no variants"; break;
    case 1: expected = fmt::format("`{}`", names[0]); break;
    case 2: expected = fmt::format("`{}` or `{}`", names[0], names[1]); break;
    default:
      expected = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i)
        fmt::format_to(std::back_inserter(expected), "{}`{}`", i ? ", " : "", names[i]);
  }
  return error(fmt::format("unknown variant `{}`, expected {}", name, expected));
}

std::string elements_in_sequence(std::size_t count) {
  return count == 1 ? std::string("1 element in sequence")
                    : fmt::format("{} elements in sequence", count);
}

Result<std::size_t> find_variant(std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return unknown_variant(name, names);
}

Result<std::size_t> read_tag(ValueRef tag, std::span<const std::string_view> names) {
  if (tag.is_string()) return find_variant(tag.string(), names);
  if (!tag.is_object()) return invalid_type(tag, "string or map");
  if (tag.size() != 1) return invalid_value("map", "map with a single key");
  const auto member = *tag.members().begin();
  auto index = find_variant(member.key, names);
  if (!index) return index;
  if (!member.value.is_null()) return invalid_type(member.value, "unit");
  return index;
}

Result<ExternalTag> read_external_tag(ValueRef value, std::span<const std::string_view> names) {
  if (value.is_string()) {
    auto index = find_variant(value.string(), names);
    if (!index) return std::unexpected(std::move(index.error()));
    return ExternalTag{*index, std::nullopt};
  }
  if (!value.is_object()) return invalid_type(value, "string or map");
  if (value.size() != 1) return invalid_value("map", "map with a single key");
  const auto member = *value.members().begin();
  auto index = find_variant(member.key, names);
  if (!index) return std::unexpected(std::move(index.error()));
  return ExternalTag{*index, member.value};
}

float narrow_to_f32(double value) noexcept {
  // Halfway between FLT_MAX and the next power of two: from here on, IEEE rounding
  // to nearest gives an infinity.
  constexpr double limit = 0x1.ffffffp127;
  if (value >= limit) return std::numeric_limits<float>::infinity();
  if (value <= -limit) return -std::numeric_limits<float>::infinity();
  if (value > FLT_MAX) return FLT_MAX;
  if (value < -FLT_MAX) return -FLT_MAX;
  return static_cast<float>(value);
}

namespace {

// The one character of a valid UTF-8 text, or nothing when it holds another count.
std::optional<char32_t> single_char(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(s[0]);
  const std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  if (s.size() != len) return std::nullopt;
  if (len == 1) return b0;
  char32_t c = b0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return c;
}

}  // namespace

void Codec<char32_t>::write(std::string& out, char32_t v) {
  std::string text;
  append_utf8(text, v);
  write_string(out, text);
}

Status Codec<char32_t>::read(ValueRef in, char32_t& out) {
  if (!in.is_string()) return invalid_type(in, "a character");
  const auto c = single_char(in.string());
  if (!c) return invalid_value(in, "a character");
  out = *c;
  return {};
}

}  // namespace qmz_common::json
