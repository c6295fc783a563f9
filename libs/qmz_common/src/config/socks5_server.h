// The stored proxy setting: address (a URL, or host:port meaning SOCKS5) and
// credentials. In memory the password is plain text; in the Config2 file it is an
// encrypted field (the Config2 save and load do that).
#pragma once

#include <expected>
#include <string>

#include "libs/qmz_common/src/config/toml_file.h"

namespace qmz_common::config {

struct Socks5Server {
  std::string proxy;
  std::string username;
  std::string password;

  friend bool operator==(const Socks5Server&, const Socks5Server&) = default;
};

// The `socks` member of the Config2 file: a table of the three strings (each optional,
// other keys ignored) or an array of at most three strings in field order.
ConfigResult<Socks5Server> socks5_server_from_toml(const toml::node& node);
// Writes "[socks]" with all three members in field order.
void write_socks5_server_toml(TomlWriter& w, const Socks5Server& s);

}  // namespace qmz_common::config
