// Config, the main configuration record: device id (plain in memory, only encrypted
// in the file as enc_id), permanent-password storage and salt, the device key pair
// and the key-confirmation flags. One copy lives in CONFIG, loaded at first use by
// init_config; every setter saves the whole record at once while holding the write
// lock. The file is {APP_NAME}.toml in the configuration directory.
// Needs: the TOML layer, the field cipher (password_security), the permanent-password
// checks, the id generator and the key pair.
// Errors: loading never fails (defaults, logged); a failed save is logged, and
// set_config returns it. Every setter changes memory only when its save succeeded.
#pragma once

#include <string>
#include <unordered_map>

#include "libs/qmz_common/src/config/key_pair.h"
#include "libs/qmz_common/src/config/record_change.h"
#include "libs/qmz_common/src/config/toml_file.h"
#include "libs/qmz_common/src/error/error.h"
#include "libs/qmz_common/src/helpers/guarded.h"

namespace qmz_common::config {

struct Config {
  std::string id;  // never written to the file
  std::string enc_id;
  std::string password;
  std::string salt;
  KeyPair key_pair;
  bool key_confirmed = false;
  std::unordered_map<std::string, bool> keys_confirmed;

  // Field by field; keys_confirmed as a map (order does not matter).
  friend bool operator==(const Config&, const Config&) = default;

  static ConfigResult<Config> from_toml(const toml::table& table);
  std::string to_toml() const;
  // For the trace line of load_config: password and key pair masked.
  std::string debug_string() const;
};

// The process-wide record, created by init_config on first access (config_process.cpp).
Guarded<Config>& CONFIG();
Config init_config();

// The file's record, or the default one (logged unless the file is missing). No lock.
Config load_config();
// Writes the record: the password sealed (or its stored ciphertext kept), enc_id from
// id, id left out. No lock; callers of CONFIG hold its write lock. Logged and returned.
Result<> store_config(const Config& record);

// Overwrites the secret key of a record that is being dropped.
void wipe_secret_key(Config& record) noexcept;
// A saving change of CONFIG (record_change.h): the changed copy is saved with
// store_config, and every dropped copy has its secret key wiped.
template <class Change>
Result<bool> change_config(Change&& change) {
  return change_record(CONFIG(), std::forward<Change>(change), store_config, wipe_secret_key);
}

Config get_config();
// Replaces the whole record (configuration sync): false when equal (nothing written),
// true when replaced and saved; the save's error when it cannot be saved, the record
// in memory then staying as it was.
Result<bool> set_config(Config record);

// The device id, generated and stored when empty ("" when none can be made).
std::string get_id();
void set_id(std::string id);
bool get_key_confirmed();
void set_key_confirmed(bool confirmed);

}  // namespace qmz_common::config
