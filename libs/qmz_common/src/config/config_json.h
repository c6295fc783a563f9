// The configuration records as IPC messages carry them (configuration sync and the
// proxy messages): JSON keys are the TOML key names, values as memory holds them
// (nothing is encrypted or decrypted for the wire). Missing keys take their
// defaults, a record may also come as an array of its values in field order, and
// a key repeated inside a map lets the later value win.
//   Config        {"id" (only when not empty),"enc_id","password","salt",
//                  "key_pair" ([secret key bytes, public key bytes]),
//                  "key_confirmed","keys_confirmed"}
//   Socks5Server  {"proxy","username","password"}
//   Config2       {"rendezvous_server","nat_type","serial","unlock_pin",
//                  "trusted_devices" (only when not empty),
//                  "trusted_devices_v2" (only when present), "socks","options"}
// A TOML value is carried as the matching JSON value (a date or time as its TOML
// text); reading gives back TOML values, and refuses null inside them and integers
// beyond the signed 64-bit range.
#pragma once

#include "libs/qmz_common/src/config/config.h"
#include "libs/qmz_common/src/config/config2.h"
#include "libs/qmz_common/src/config/key_pair.h"
#include "libs/qmz_common/src/config/socks5_server.h"
#include "libs/qmz_common/src/helpers/toml.h"
#include "libs/qmz_common/src/json/codec.h"

namespace qmz_common::json {

template <>
struct Codec<TomlValue> {
  static void write(std::string& out, const TomlValue& v);
  static Status read(ValueRef in, TomlValue& out);
};

}  // namespace qmz_common::json

namespace qmz_common::config {

// The key pair as [secret key bytes, public key bytes]; any lengths are read.
struct KeyPairJson {
  static void write(std::string& out, const KeyPair& v);
  static json::Status read(json::ValueRef in, KeyPair& out);
};

constexpr auto json_record(const Config*) {
  using T = Config;
  return json::record("Config", json::field("id", &T::id).omit_empty(),
                      json::field("enc_id", &T::enc_id), json::field("password", &T::password),
                      json::field("salt", &T::salt),
                      json::field<KeyPairJson>("key_pair", &T::key_pair),
                      json::field("key_confirmed", &T::key_confirmed),
                      json::field("keys_confirmed", &T::keys_confirmed))
      .with_defaults();
}

constexpr auto json_record(const Socks5Server*) {
  using T = Socks5Server;
  return json::record("Socks5Server", json::field("proxy", &T::proxy),
                      json::field("username", &T::username), json::field("password", &T::password))
      .with_defaults();
}

constexpr auto json_record(const Config2*) {
  using T = Config2;
  return json::record("Config2", json::field("rendezvous_server", &T::rendezvous_server),
                      json::field("nat_type", &T::nat_type), json::field("serial", &T::serial),
                      json::field("unlock_pin", &T::unlock_pin),
                      json::field("trusted_devices", &T::trusted_devices).omit_empty(),
                      json::field("trusted_devices_v2", &T::trusted_devices_v2).omit_empty(),
                      json::field("socks", &T::socks), json::field("options", &T::options))
      .with_defaults();
}

}  // namespace qmz_common::config
