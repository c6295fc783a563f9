/*
 * Converts TOML values to JSON text and back, and carries a key pair as a JSON pair. Writing walks
 * the TOML tree and appends straight to the output string. Reading goes through a variant that
 * owns the converted value, built recursively, and the first error inside an array or object ends
 * the whole conversion. Dates and times do not survive a round trip as such: they are written as
 * JSON strings and come back as TOML strings.
 */
#include "libs/qmz_common/src/config/config_json.h"

#include <limits>
#include <sstream>
#include <variant>

namespace qmz_common::json {

namespace {

// Each case with a value returns from inside the switch, so the null at the end is written only
// for a node of type none.
void write_node(std::string& out, const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return write_string(out, node.as_string()->get());
    case toml::node_type::integer: return write_int(out, node.as_integer()->get());
    case toml::node_type::floating_point: return write_f64(out, node.as_floating_point()->get());
    case toml::node_type::boolean: return write_bool(out, node.as_boolean()->get());
    case toml::node_type::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : *node.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_node(out, item);
      }
      out.push_back(']');
      return;
    }
    case toml::node_type::table: {
      out.push_back('{');
      bool first = true;
      // toml++ keeps tables sorted by key, so the output follows that order and not the order in
      // the file.
      for (const auto& [key, item] : *node.as_table()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, key.str());
        out.push_back(':');
        write_node(out, item);
      }
      out.push_back('}');
      return;
    }
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: {
      std::ostringstream text;
      // The lambda is compiled for every node type; the compile-time test keeps the streaming out
      // of those, such as tables, where v.get() without arguments does not exist.
      node.visit([&](const auto& v) {
        if constexpr (toml::is_date<decltype(v)> || toml::is_time<decltype(v)> ||
                      toml::is_date_time<decltype(v)>)
          text << v.get();
      });
      return write_string(out, text.str());
    }
    case toml::node_type::none: break;
  }
  write_null(out);
}

using TomlAny = std::variant<std::string, std::int64_t, double, bool, toml::array, toml::table>;

// The TOML form of a JSON value.
Result<TomlAny> to_toml(ValueRef in) {
  switch (in.kind()) {
    case Kind::String: return TomlAny(std::string(in.string()));
    case Kind::Int: return TomlAny(in.int_value());
    case Kind::Uint:
      // TOML integers are signed: 9223372036854775807 still fits, while 9223372036854775808 is
      // refused instead of turning negative in the cast.
      if (in.uint_value() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return invalid_value(in, "i64");
      return TomlAny(static_cast<std::int64_t>(in.uint_value()));
    case Kind::Float: return TomlAny(in.float_value());
    case Kind::Bool: return TomlAny(in.boolean());
    case Kind::Array: {
      toml::array items;
      for (ValueRef item : in.elements()) {
        auto v = to_toml(item);
        if (!v) return v;
        // The visit hands push_back the concrete type, as the array takes TOML values and not the
        // variant.
        std::visit([&](auto&& x) { items.push_back(std::move(x)); }, std::move(*v));
      }
      return TomlAny(std::move(items));
    }
    case Kind::Object: {
      toml::table table;
      for (auto [key, item] : in.members()) {
        auto v = to_toml(item);
        if (!v) return v;
        // insert_or_assign lets a repeated key take its later value: {"a":1,"a":2} gives a = 2.
        std::visit([&](auto&& x) { table.insert_or_assign(std::string(key), std::move(x)); },
                   std::move(*v));
      }
      return TomlAny(std::move(table));
    }
    // JSON null ends up here at any depth, because TOML has no null.
    default: return invalid_type(in, "any valid TOML value");
  }
}

}  // namespace

void Codec<TomlValue>::write(std::string& out, const TomlValue& v) { write_node(out, v.node()); }

Status Codec<TomlValue>::read(ValueRef in, TomlValue& out) {
  auto v = to_toml(in);
  if (!v) return std::unexpected(std::move(v.error()));
  // TomlValue is made from a node, so the array serves to turn the concrete value into one. An
  // array value is nested as a single element, so index 0 is the whole value in every case.
  toml::array holder;
  std::visit([&](auto&& x) { holder.push_back(std::move(x)); }, std::move(*v));
  out = TomlValue(*holder.get(0));
  return {};
}

}  // namespace qmz_common::json

namespace qmz_common::config {

void KeyPairJson::write(std::string& out, const KeyPair& v) {
  // The order, secret key first, is the wire format; read takes the halves by position.
  json::write_tuple(out, std::tie(v.secret_key, v.public_key));
}

json::Status KeyPairJson::read(json::ValueRef in, KeyPair& out) {
  // Both halves are read into a local pair first, so a failure leaves out unchanged.
  std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> halves;
  if (auto s = json::read_value(in, halves); !s) return s;
  out.secret_key = std::move(halves.first);
  out.public_key = std::move(halves.second);
  return {};
}

}  // namespace qmz_common::config
