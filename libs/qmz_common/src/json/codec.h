// Typed JSON: one generic reader and writer per kind of C++ type, so that a message
// type is declared once and read and written by the same machinery everywhere.
//
//   Codec<T>::write(out, value)   appends compact JSON (never fails)
//   Codec<T>::read(ref, value)    reads a parsed value into `value` (default-made)
//
// Kinds served: bool, integers (range-checked; fractions refused), float and double,
// std::string, char32_t (a one-character string), std::optional (null = absent),
// std::vector (array), std::array (array of exactly N), std::pair and std::tuple
// (array of exactly N), string-keyed maps (object; a repeated key: the later wins),
// std::expected<T, std::string> ({"Ok": ...} or {"Err": "..."}), records, and enums.
//
// Records: a type T with an ADL-visible `constexpr auto json_record(const T*)` that
// returns `record("Name", field("a", &T::a), ...)`. Written as an object in field
// order; read from an object (members in any order, unknown members skipped, a
// repeated field refused, a missing one refused or left at its default) or from an
// array of the values in field order.
//
// Enums: a class deriving from AdjacentEnum<Self, "Name", Cases...> (written
// {"t": name, "c": content}) or ExternalEnum<Self, "Name", Cases...> (a name string,
// or {name: content}); each case is one of UnitCase<"A">, Case<"B", T>,
// TupleCase<"C", T1, T2> or StructCase<"D", Record>, in declaration order.
//
// Errors are InvalidData errors with the texts of the JSON readers' usual wording:
// "invalid type: integer `5`, expected a string", "missing field `t`", ...
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "libs/qmz_common/src/error/error.h"
#include "libs/qmz_common/src/json/document.h"
#include "libs/qmz_common/src/json/writer.h"

namespace qmz_common::json {

using Status = Result<void>;

// ---- Error texts -------------------------------------------------------------------

// The value found, as the error texts name it: "integer `5`", "null", "sequence", ...
std::string describe(ValueRef found);
std::unexpected<Error> invalid_type(ValueRef found, std::string_view expected);
std::unexpected<Error> invalid_type(std::string_view found, std::string_view expected);
std::unexpected<Error> invalid_value(ValueRef found, std::string_view expected);
std::unexpected<Error> invalid_value(std::string_view found, std::string_view expected);
std::unexpected<Error> invalid_length(std::size_t length, std::string_view expected);
std::unexpected<Error> missing_field(std::string_view name);
std::unexpected<Error> duplicate_field(std::string_view name);
std::unexpected<Error> unknown_variant(std::string_view name,
                                       std::span<const std::string_view> names);
// "2 elements in sequence", the expectation of an array that is too long.
std::string elements_in_sequence(std::size_t count);

// The index of `name` among `names` (exact match), or the unknown-variant error.
Result<std::size_t> find_variant(std::string_view name, std::span<const std::string_view> names);
// The tag of an adjacently tagged object: a name string or {name: null}.
Result<std::size_t> read_tag(ValueRef tag, std::span<const std::string_view> names);
// An externally tagged value: the variant index and its content, which is absent for
// the bare-name form.
struct ExternalTag {
  std::size_t index;
  std::optional<ValueRef> content;
};
Result<ExternalTag> read_external_tag(ValueRef value, std::span<const std::string_view> names);

// ---- Codec ---------------------------------------------------------------------------

template <class T>
struct Codec;

template <class T>
void write_value(std::string& out, const T& value) {
  Codec<T>::write(out, value);
}
template <class T>
Status read_value(ValueRef in, T& out) {
  return Codec<T>::read(in, out);
}

// A whole text into a T; the error of the parse or of the read.
template <class T>
Result<T> from_json(std::string_view text, unsigned max_depth = kDefaultMaxDepth) {
  auto doc = Document::parse(text, max_depth);
  if (!doc) return std::unexpected(std::move(doc.error()));
  T out{};
  if (auto s = Codec<T>::read(doc->root(), out); !s) return std::unexpected(std::move(s.error()));
  return out;
}
template <class T>
std::string to_json(const T& value) {
  std::string out;
  Codec<T>::write(out, value);
  return out;
}

// A compile-time name for enum cases: UnitCase<"Close">.
template <std::size_t N>
struct Name {
  char chars[N]{};
  constexpr Name(const char (&s)[N]) { std::copy_n(s, N, chars); }
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

// The payload of a case that carries nothing.
struct Unit {
  bool operator==(const Unit&) const = default;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// ---- Scalars -------------------------------------------------------------------------

template <>
struct Codec<bool> {
  static void write(std::string& out, bool v) { write_bool(out, v); }
  static Status read(ValueRef in, bool& out) {
    if (in.kind() != Kind::Bool) return invalid_type(in, "a boolean");
    out = in.boolean();
    return {};
  }
};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                  !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
                  !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>;

template <Integer T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <Integer T>
struct Codec<T> {
  static void write(std::string& out, T v) {
    if constexpr (std::is_signed_v<T>) write_int(out, v);
    else write_uint(out, v);
  }
  static Status read(ValueRef in, T& out) {
    switch (in.kind()) {
      case Kind::Int:
        if (!std::in_range<T>(in.int_value())) return invalid_value(in, integer_name<T>());
        out = static_cast<T>(in.int_value());
        return {};
      case Kind::Uint:
        if (!std::in_range<T>(in.uint_value())) return invalid_value(in, integer_name<T>());
        out = static_cast<T>(in.uint_value());
        return {};
      default: return invalid_type(in, integer_name<T>());
    }
  }
};

// Rounds to the nearest float; beyond the float range gives an infinity, as IEEE
// rounding does (a plain cast of such a double is undefined behaviour).
float narrow_to_f32(double value) noexcept;

template <>
struct Codec<float> {
  static void write(std::string& out, float v) { write_f32(out, v); }
  static Status read(ValueRef in, float& out) {
    switch (in.kind()) {
      case Kind::Float: out = narrow_to_f32(in.float_value()); return {};
      case Kind::Int: out = static_cast<float>(in.int_value()); return {};
      case Kind::Uint: out = static_cast<float>(in.uint_value()); return {};
      default: return invalid_type(in, "f32");
    }
  }
};

template <>
struct Codec<double> {
  static void write(std::string& out, double v) { write_f64(out, v); }
  static Status read(ValueRef in, double& out) {
    switch (in.kind()) {
      case Kind::Float: out = in.float_value(); return {};
      case Kind::Int: out = static_cast<double>(in.int_value()); return {};
      case Kind::Uint: out = static_cast<double>(in.uint_value()); return {};
      default: return invalid_type(in, "f64");
    }
  }
};

template <>
struct Codec<std::string> {
  static void write(std::string& out, const std::string& v) { write_string(out, v); }
  static Status read(ValueRef in, std::string& out) {
    if (!in.is_string()) return invalid_type(in, "a string");
    out.assign(in.string());
    return {};
  }
};

// One Unicode scalar value, as a string of exactly one character.
template <>
struct Codec<char32_t> {
  static void write(std::string& out, char32_t v);
  static Status read(ValueRef in, char32_t& out);
};

template <>
struct Codec<Unit> {
  static void write(std::string& out, const Unit&) { write_null(out); }
  static Status read(ValueRef in, Unit&) {
    if (!in.is_null()) return invalid_type(in, "unit");
    return {};
  }
};

// ---- Containers ----------------------------------------------------------------------

template <class T>
struct Codec<std::optional<T>> {
  static void write(std::string& out, const std::optional<T>& v) {
    if (v) Codec<T>::write(out, *v);
    else write_null(out);
  }
  static Status read(ValueRef in, std::optional<T>& out) {
    if (in.is_null()) {
      out.reset();
      return {};
    }
    return Codec<T>::read(in, out.emplace());
  }
};

template <class Range>
void write_array(std::string& out, const Range& items) {
  out.push_back('[');
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.push_back(',');
    first = false;
    write_value(out, item);
  }
  out.push_back(']');
}

template <class T>
struct Codec<std::vector<T>> {
  static void write(std::string& out, const std::vector<T>& v) { write_array(out, v); }
  static Status read(ValueRef in, std::vector<T>& out) {
    if (!in.is_array()) return invalid_type(in, "a sequence");
    // The element count comes from the parsed text, so it is bounded by its size.
    out.clear();
    out.reserve(in.size());
    for (ValueRef item : in.elements()) {
      if (auto s = Codec<T>::read(item, out.emplace_back()); !s) return s;
    }
    return {};
  }
};

template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static void write(std::string& out, const std::array<T, N>& v) { write_array(out, v); }
  static Status read(ValueRef in, std::array<T, N>& out) {
    const auto expected = [] { return fmt::format("an array of length {}", N); };
    if (!in.is_array()) return invalid_type(in, expected());
    std::size_t i = 0;
    for (ValueRef item : in.elements()) {
      if (i == N) break;
      if (auto s = Codec<T>::read(item, out[i++]); !s) return s;
    }
    if (in.size() != N) return invalid_length(in.size(), expected());
    return {};
  }
};

// Reads the first elements of an array into the tuple, as many as both have; the
// caller checks the length.
template <class Tuple, std::size_t... I>
Status read_tuple_elements(ValueRef in, Tuple& t, std::index_sequence<I...>) {
  auto range = in.elements();
  auto it = range.begin();
  Status s;
  (void)((it != range.end() &&
          (s = Codec<std::tuple_element_t<I, Tuple>>::read(*it, std::get<I>(t)), ++it,
           s.has_value())) &&
         ...);
  return s;
}

template <class Tuple>
void write_tuple(std::string& out, const Tuple& t) {
  out.push_back('[');
  std::apply(
      [&](const auto&... items) {
        bool first = true;
        ((out.append(first ? "" : ","), first = false, write_value(out, items)), ...);
      },
      t);
  out.push_back(']');
}

// An array of exactly the tuple's length; `expecting` names it in the errors of a
// wrong kind and of a short array.
template <class Tuple>
Status read_tuple(ValueRef in, Tuple& t, std::string_view expecting) {
  constexpr std::size_t n = std::tuple_size_v<Tuple>;
  if (!in.is_array()) return invalid_type(in, expecting);
  if (auto s = read_tuple_elements(in, t, std::make_index_sequence<n>{}); !s) return s;
  if (in.size() < n) return invalid_length(in.size(), expecting);
  if (in.size() > n) return invalid_length(in.size(), elements_in_sequence(n));
  return {};
}

template <class Tuple>
struct TupleCodec {
  static void write(std::string& out, const Tuple& v) { write_tuple(out, v); }
  static Status read(ValueRef in, Tuple& out) {
    return read_tuple(in, out, fmt::format("a tuple of size {}", std::tuple_size_v<Tuple>));
  }
};
template <class A, class B>
struct Codec<std::pair<A, B>> : TupleCodec<std::pair<A, B>> {};
template <class... T>
struct Codec<std::tuple<T...>> : TupleCodec<std::tuple<T...>> {};

template <class M>
concept StringMap = requires(M m, std::string k, typename M::mapped_type v) {
  requires std::same_as<typename M::key_type, std::string>;
  m.insert_or_assign(std::move(k), std::move(v));
};

template <StringMap M>
struct Codec<M> {
  static void write(std::string& out, const M& m) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out.push_back(',');
      first = false;
      write_string(out, k);
      out.push_back(':');
      write_value(out, v);
    }
    out.push_back('}');
  }
  static Status read(ValueRef in, M& out) {
    if (!in.is_object()) return invalid_type(in, "a map");
    out.clear();
    if constexpr (requires { out.reserve(in.size()); }) out.reserve(in.size());
    for (auto [key, value] : in.members()) {
      typename M::mapped_type v{};
      if (auto s = Codec<typename M::mapped_type>::read(value, v); !s) return s;
      out.insert_or_assign(std::string(key), std::move(v));
    }
    return {};
  }
};

// A result: {"Ok": value} or {"Err": "text"}.
template <class T>
struct Codec<std::expected<T, std::string>> {
  static constexpr std::array<std::string_view, 2> names{"Ok", "Err"};
  static void write(std::string& out, const std::expected<T, std::string>& v) {
    if (v) {
      out.append("{\"Ok\":");
      Codec<T>::write(out, *v);
    } else {
      out.append("{\"Err\":");
      write_string(out, v.error());
    }
    out.push_back('}');
  }
  static Status read(ValueRef in, std::expected<T, std::string>& out) {
    auto tag = read_external_tag(in, names);
    if (!tag) return std::unexpected(std::move(tag.error()));
    if (!tag->content) return invalid_type("unit variant", "newtype variant");
    if (tag->index == 0) {
      out.emplace();
      return Codec<T>::read(*tag->content, *out);
    }
    std::string text;
    if (auto s = Codec<std::string>::read(*tag->content, text); !s) return s;
    out = std::unexpected(std::move(text));
    return {};
  }
};

// ---- Records -------------------------------------------------------------------------

template <class M>
constexpr bool is_empty_value(const M& m) {
  if constexpr (is_optional<M>::value) return !m.has_value();
  else return m.empty();
}

template <class R, class M, class C>
struct Field {
  using record_type = R;
  using member_type = M;
  using codec = C;
  std::string_view name;
  M R::*member;
  // When set and true for the value, the member is not written.
  bool (*skip)(const M&) = nullptr;
  // A missing member keeps the field's default instead of being an error.
  bool may_be_missing = false;

  // Written only when not empty (an optional: when present).
  constexpr Field omit_empty() const {
    Field f = *this;
    f.skip = &is_empty_value<M>;
    return f;
  }
  constexpr Field optional() const {
    Field f = *this;
    f.may_be_missing = true;
    return f;
  }
};

// A field read and written by its type's Codec, or by the given codec C.
template <class C = void, class R, class M>
constexpr auto field(std::string_view name, M R::*member) {
  using Used = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;
  return Field<R, M, Used>{name, member};
}

template <class... F>
struct RecordDesc {
  std::string_view name;
  std::tuple<F...> fields;
  // Missing fields keep their default value instead of being an error.
  bool defaults = false;
  // Written with a leading member "t" holding the record's name (skipped on reading).
  bool tagged = false;

  constexpr RecordDesc with_defaults() const {
    RecordDesc d = *this;
    d.defaults = true;
    return d;
  }
  constexpr RecordDesc with_tag() const {
    RecordDesc d = *this;
    d.tagged = true;
    return d;
  }
};

template <class... F>
constexpr auto record(std::string_view name, F... fields) {
  return RecordDesc<F...>{name, std::tuple<F...>{fields...}};
}

template <class T>
concept IsRecord = requires { json_record(static_cast<const T*>(nullptr)); };

template <class R>
struct RecordCodec {
  static constexpr auto desc = json_record(static_cast<const R*>(nullptr));
  static constexpr std::size_t count = std::tuple_size_v<decltype(desc.fields)>;
  static_assert(count <= 64, "records have at most 64 fields");
  static constexpr auto names = std::apply(
      [](const auto&... f) { return std::array<std::string_view, count>{f.name...}; },
      desc.fields);
  static constexpr auto may_be_missing = std::apply(
      [](const auto&... f) { return std::array<bool, count>{f.may_be_missing...}; },
      desc.fields);

  static void write_members(std::string& out, const R& r) {
    out.push_back('{');
    bool first = true;
    if (desc.tagged) {
      out.append("\"t\":");
      write_string(out, desc.name);
      first = false;
    }
    std::apply([&](const auto&... f) { (write_field(out, r, f, first), ...); }, desc.fields);
    out.push_back('}');
  }

  // Members in any order; unknown ones skipped; a repeated field refused.
  static Status read_object(ValueRef in, R& out, bool defaults) {
    std::uint64_t seen = 0;
    for (auto [key, value] : in.members()) {
      const std::size_t i = field_index(key);
      if (i == count) continue;
      if (seen & (std::uint64_t{1} << i)) return duplicate_field(names[i]);
      seen |= std::uint64_t{1} << i;
      if (auto s = readers[i](value, out); !s) return s;
    }
    if (!defaults) {
      for (std::size_t i = 0; i < count; ++i)
        if (!(seen & (std::uint64_t{1} << i)) && !may_be_missing[i]) return missing_field(names[i]);
    }
    return {};
  }

  // The values in field order; `expecting` names the record ("struct Cursor").
  static Status read_array(ValueRef in, R& out, bool defaults, std::string_view expecting) {
    std::size_t i = 0;
    for (ValueRef item : in.elements()) {
      if (i == count) break;
      if (auto s = readers[i++](item, out); !s) return s;
    }
    if (in.size() > count) return invalid_length(in.size(), elements_in_sequence(count));
    if (in.size() < count && !defaults) {
      for (std::size_t k = in.size(); k < count; ++k)
        if (!may_be_missing[k])
          return invalid_length(in.size(), fmt::format("{} with {} elements", expecting, count));
    }
    return {};
  }

 private:
  template <class F>
  static void write_field(std::string& out, const R& r, const F& f, bool& first) {
    const auto& v = r.*(f.member);
    if (f.skip && f.skip(v)) return;
    if (!first) out.push_back(',');
    first = false;
    write_string(out, f.name);
    out.push_back(':');
    F::codec::write(out, v);
  }

  static std::size_t field_index(std::string_view key) {
    for (std::size_t i = 0; i < count; ++i)
      if (names[i] == key) return i;
    return count;
  }

  template <std::size_t I>
  static Status read_field(ValueRef in, R& r) {
    constexpr const auto& f = std::get<I>(desc.fields);
    using F = std::remove_cvref_t<decltype(f)>;
    return F::codec::read(in, r.*(f.member));
  }
  template <std::size_t... I>
  static constexpr auto make_readers(std::index_sequence<I...>) {
    return std::array<Status (*)(ValueRef, R&), count>{&read_field<I>...};
  }
  static constexpr auto readers = make_readers(std::make_index_sequence<count>{});
};

template <IsRecord R>
struct Codec<R> {
  static void write(std::string& out, const R& r) { RecordCodec<R>::write_members(out, r); }
  static Status read(ValueRef in, R& out) {
    constexpr auto& desc = RecordCodec<R>::desc;
    if (in.is_object()) return RecordCodec<R>::read_object(in, out, desc.defaults);
    const std::string expecting = fmt::format("struct {}", desc.name);
    if (in.is_array()) return RecordCodec<R>::read_array(in, out, desc.defaults, expecting);
    return invalid_type(in, expecting);
  }
};

// ---- Enums ---------------------------------------------------------------------------

// A case without content.
template <Name N>
struct UnitCase {
  static constexpr std::string_view name = N.view();
  using payload = Unit;
  static constexpr bool has_content = false;
  static constexpr bool may_omit = true;
  static void write_content(std::string&, const Unit&) {}
  static Status read_content(ValueRef in, Unit&, std::string_view enum_name) {
    if (in.is_null()) return {};
    return invalid_type(in, fmt::format("unit variant {}::{}", enum_name, name));
  }
};

// A case with one value, read and written by its type's Codec (or C). An optional
// value may be left out of the adjacently tagged form.
template <Name N, class T, class C = Codec<T>>
struct Case {
  static constexpr std::string_view name = N.view();
  using payload = T;
  static constexpr bool has_content = true;
  static constexpr bool may_omit = is_optional<T>::value;
  static void write_content(std::string& out, const T& v) { C::write(out, v); }
  static Status read_content(ValueRef in, T& v, std::string_view) { return C::read(in, v); }
};

// A case with several positional values, held as a std::tuple.
template <Name N, class... T>
struct TupleCase {
  static constexpr std::string_view name = N.view();
  using payload = std::tuple<T...>;
  static constexpr bool has_content = true;
  static constexpr bool may_omit = false;
  static void write_content(std::string& out, const payload& v) { write_tuple(out, v); }
  static Status read_content(ValueRef in, payload& v, std::string_view enum_name) {
    const std::string expecting = fmt::format("tuple variant {}::{}", enum_name, name);
    if (!in.is_array()) return invalid_type(in, expecting);
    return read_tuple(in, v, fmt::format("{} with {} elements", expecting, sizeof...(T)));
  }
};

// A case with named fields: the record's object, never the array form, every field
// required.
template <Name N, IsRecord R>
struct StructCase {
  static constexpr std::string_view name = N.view();
  using payload = R;
  static constexpr bool has_content = true;
  static constexpr bool may_omit = false;
  static void write_content(std::string& out, const R& v) {
    RecordCodec<R>::write_members(out, v);
  }
  static Status read_content(ValueRef in, R& v, std::string_view enum_name) {
    if (!in.is_object())
      return invalid_type(in, fmt::format("struct variant {}::{}", enum_name, name));
    return RecordCodec<R>::read_object(in, v, false);
  }
};

enum class Tagging { Adjacent, External };

template <class Self, Tagging Style, Name EnumName, class... Cases>
class TaggedEnum : public std::variant<typename Cases::payload...> {
 public:
  using Base = std::variant<typename Cases::payload...>;
  using Base::Base;
  using Base::operator=;

  static constexpr Tagging tagging = Style;
  static constexpr std::string_view type_name = EnumName.view();
  static constexpr std::size_t count = sizeof...(Cases);
  static constexpr std::array<std::string_view, count> names{Cases::name...};

  template <Name N>
  static constexpr std::size_t index_of = [] {
    const auto it = std::find(names.begin(), names.end(), N.view());
    if (it == names.end()) throw "no case of this name";  // a compile-time error
    return static_cast<std::size_t>(it - names.begin());
  }();

  template <Name N>
  using payload_of = std::variant_alternative_t<index_of<N>, Base>;

  // The value of case N, its payload made from the arguments.
  template <Name N, class... A>
  static Self make(A&&... args) {
    Self s;
    s.template emplace<index_of<N>>(std::forward<A>(args)...);
    return s;
  }

  template <Name N>
  bool is() const noexcept {
    return this->index() == index_of<N>;
  }
  template <Name N>
  payload_of<N>* get_if() noexcept {
    return std::get_if<index_of<N>>(static_cast<Base*>(this));
  }
  template <Name N>
  const payload_of<N>* get_if() const noexcept {
    return std::get_if<index_of<N>>(static_cast<const Base*>(this));
  }

  std::string_view name() const noexcept { return names[this->index()]; }
  const Base& base() const noexcept { return *this; }
  Base& base() noexcept { return *this; }

  using cases = std::tuple<Cases...>;
};

template <class Self, Name EnumName, class... Cases>
using AdjacentEnum = TaggedEnum<Self, Tagging::Adjacent, EnumName, Cases...>;
template <class Self, Name EnumName, class... Cases>
using ExternalEnum = TaggedEnum<Self, Tagging::External, EnumName, Cases...>;

template <class T>
concept IsTaggedEnum = requires {
  T::tagging;
  typename T::cases;
  typename T::Base;
} && std::derived_from<T, typename T::Base>;

// Per-case operations of an enum T, indexed at run time.
template <class T>
struct EnumCases {
  template <std::size_t I>
  using case_t = std::tuple_element_t<I, typename T::cases>;

  template <std::size_t I>
  static void write_content(std::string& out, const T& v) {
    using C = case_t<I>;
    if constexpr (C::has_content) {
      if constexpr (T::tagging == Tagging::Adjacent) out.append(",\"c\":");
      C::write_content(out, *std::get_if<I>(&v.base()));
    }
  }
  template <std::size_t I>
  static Status read_content(ValueRef in, T& v) {
    using C = case_t<I>;
    return C::read_content(in, v.template emplace<I>(), T::type_name);
  }
  // The adjacently tagged form without "c".
  template <std::size_t I>
  static Status read_absent(T& v) {
    using C = case_t<I>;
    if constexpr (C::may_omit) {
      v.template emplace<I>();
      return {};
    } else {
      return missing_field("c");
    }
  }
  template <std::size_t I>
  static constexpr bool has_content() {
    return case_t<I>::has_content;
  }

  template <std::size_t... I>
  static constexpr auto make(std::index_sequence<I...>) {
    struct Table {
      std::array<void (*)(std::string&, const T&), T::count> write;
      std::array<Status (*)(ValueRef, T&), T::count> read;
      std::array<Status (*)(T&), T::count> absent;
      std::array<bool, T::count> content;
    };
    return Table{{&write_content<I>...}, {&read_content<I>...}, {&read_absent<I>...},
                 {has_content<I>()...}};
  }
  static constexpr auto table = make(std::make_index_sequence<T::count>{});
};

template <IsTaggedEnum T>
  requires(T::tagging == Tagging::Adjacent)
struct Codec<T> {
  using Ops = EnumCases<T>;

  static void write(std::string& out, const T& v) {
    out.append("{\"t\":");
    write_string(out, T::names[v.index()]);
    Ops::table.write[v.index()](out, v);
    out.push_back('}');
  }

  static Status read(ValueRef in, T& out) {
    if (in.is_object()) return read_object(in, out);
    if (in.is_array()) return read_array(in, out);
    return invalid_type(in, expecting());
  }

 private:
  static std::string expecting() { return fmt::format("adjacently tagged enum {}", T::type_name); }

  // "t" and "c" in either order, other members skipped. Content seen before the tag
  // is held and read once the tag is known, so both orders read alike.
  static Status read_object(ValueRef in, T& out) {
    std::optional<std::size_t> tag;
    std::optional<ValueRef> held;
    bool content = false;
    for (auto [key, value] : in.members()) {
      if (key == "t") {
        if (tag) return duplicate_field("t");
        auto t = read_tag(value, T::names);
        if (!t) return std::unexpected(std::move(t.error()));
        tag = *t;
        if (held) {
          if (auto s = Ops::table.read[*tag](*held, out); !s) return s;
          content = true;
        }
      } else if (key == "c") {
        if (content || held) return duplicate_field("c");
        if (tag) {
          if (auto s = Ops::table.read[*tag](value, out); !s) return s;
          content = true;
        } else {
          held = value;
        }
      }
    }
    if (!tag) return missing_field("t");
    if (!content) return Ops::table.absent[*tag](out);
    return {};
  }

  // [name, content]: the content is required, null for a case without one.
  static Status read_array(ValueRef in, T& out) {
    if (in.size() < 2) return invalid_length(in.size(), expecting());
    auto it = in.elements().begin();
    const ValueRef name = *it;
    const ValueRef content = *++it;
    if (!name.is_string()) return invalid_type(name, "variant identifier");
    auto index = find_variant(name.string(), T::names);
    if (!index) return std::unexpected(std::move(index.error()));
    if (auto s = Ops::table.read[*index](content, out); !s) return s;
    if (in.size() > 2) return invalid_length(in.size(), elements_in_sequence(2));
    return {};
  }
};

template <IsTaggedEnum T>
  requires(T::tagging == Tagging::External)
struct Codec<T> {
  using Ops = EnumCases<T>;

  static void write(std::string& out, const T& v) {
    const std::size_t i = v.index();
    if (!Ops::table.content[i]) return write_string(out, T::names[i]);
    out.push_back('{');
    write_string(out, T::names[i]);
    out.push_back(':');
    Ops::table.write[i](out, v);
    out.push_back('}');
  }

  static Status read(ValueRef in, T& out) {
    auto tag = read_external_tag(in, T::names);
    if (!tag) return std::unexpected(std::move(tag.error()));
    const std::size_t i = tag->index;
    if (!tag->content) {
      if (Ops::table.content[i]) return invalid_type("unit variant", "newtype variant");
      return Ops::table.absent[i](out);
    }
    if (!Ops::table.content[i]) {
      if (!tag->content->is_null()) return invalid_type(*tag->content, "unit");
      return Ops::table.absent[i](out);
    }
    return Ops::table.read[i](*tag->content, out);
  }
};

}  // namespace qmz_common::json
