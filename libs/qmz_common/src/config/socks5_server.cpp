/*
 * Converts the proxy record between TOML and the struct. It reads a table or a positional array
 * but writes only the table form. A field of the wrong type is a parse error, and a missing one
 * stays empty.
 */
#include "libs/qmz_common/src/config/socks5_server.h"

namespace qmz_common::config {

ConfigResult<Socks5Server> socks5_server_from_toml(const toml::node& node) {
  Socks5Server s;
  if (const auto* table = node.as_table()) {
    if (auto r = read_string(*table, "proxy", s.proxy); !r) return std::unexpected(r.error());
    if (auto r = read_string(*table, "username", s.username); !r) return std::unexpected(r.error());
    if (auto r = read_string(*table, "password", s.password); !r) return std::unexpected(r.error());
    return s;
  }
  if (const auto* array = node.as_array()) {
    // The positional form: at most the three fields, in their order.
    std::string* fields[] = {&s.proxy, &s.username, &s.password};
    // Must precede the loop, where i indexes the three pointers. The array ["h:1", "u"] sets proxy
    // and username and leaves password empty.
    if (array->size() > 3) return std::unexpected(parse_error());
    for (std::size_t i = 0; i < array->size(); ++i) {
      const auto* str = array->get(i)->as_string();
      if (str == nullptr) return std::unexpected(parse_error());
      *fields[i] = str->get();
    }
    return s;
  }
  return std::unexpected(parse_error());
}

void write_socks5_server_toml(TomlWriter& w, const Socks5Server& s) {
  w.table("socks");
  w.string("proxy", s.proxy);
  w.string("username", s.username);
  w.string("password", s.password);
}

}  // namespace qmz_common::config
