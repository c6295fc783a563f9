// The second configuration record: what the system changes while it runs (the chosen
// rendezvous server, NAT type, server-list serial, unlock PIN, trusted-device fields,
// proxy setting and stored options). One copy lives in CONFIG2, loaded at first use;
// setters save the whole record while holding the write lock, and change memory only
// when the save succeeded. The two trusted-device
// fields are true on disk only: a save writes the ones found in the file, never the
// ones in memory (only set_trusted_device_grants writes them).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "libs/qmz_common/src/config/record_change.h"
#include "libs/qmz_common/src/config/socks5_server.h"
#include "libs/qmz_common/src/config/toml_file.h"
#include "libs/qmz_common/src/error/error.h"
#include "libs/qmz_common/src/helpers/guarded.h"
#include "libs/qmz_common/src/helpers/toml.h"

namespace qmz_common::config {

struct Config2 {
  std::string rendezvous_server;
  std::int32_t nat_type = 0;
  std::int32_t serial = 0;
  std::string unlock_pin;  // plain text in memory
  std::string trusted_devices;
  std::optional<TomlValue> trusted_devices_v2;  // valid only when a string
  std::optional<Socks5Server> socks;            // password plain text in memory
  std::unordered_map<std::string, std::string> options;

  friend bool operator==(const Config2&, const Config2&) = default;

  // The file form as stored (no encryption or decryption happens here).
  static ConfigResult<Config2> from_toml(const toml::table& table);
  std::string to_toml() const;
};

// The process-wide record, loaded by init_config2 at first use.
Guarded<Config2>& CONFIG2();
Config2 init_config2();

// Saves `record` with the trust-credential rule; the caller holds the CONFIG2 write
// lock. Failures are logged and returned.
Result<> store_config2(const Config2& record);

// A saving change of CONFIG2 (record_change.h), saved with store_config2.
template <class Change>
Result<> change_config2(Change&& change) {
  return saved_or_error(change_record(CONFIG2(), std::forward<Change>(change), store_config2));
}

// Replaces the whole record (configuration sync). False when it was equal (nothing
// written); true when replaced and saved; the save's error when it could not be saved,
// the record in memory then staying as it was.
Result<bool> set_config2(Config2 record);

// The file strictly: missing gives the default record; "Invalid configuration file"
// for a file that is not TOML or of the wrong types; the file error's text otherwise.
Result<Config2> load_config2_strict(const std::filesystem::path& path);

// The trusted-device fields as the file holds them: (trusted_devices_v2, trusted_devices).
Result<std::pair<std::string, std::string>> get_trusted_device_grants();
Result<bool> has_trusted_devices_v2();
// Writes the two trust fields of `record` into the file (nothing else of it is used).
Result<> set_trusted_device_grants(const Config2& record);

// The options that checks of memory against the file read (the trusted-device scope).
inline constexpr std::string_view kCrossCheckedOptions[] = {"2fa", "enable-trusted-devices",
                                                            "trusted-device-expiration-days"};
// Those of kCrossCheckedOptions the Config2 file stores. Errors: the load's as they come
// (a missing file stores none); the parse kind when "options" is not a table of strings.
ConfigResult<std::unordered_map<std::string, std::string>> load_cross_checked_file_options();

// The in-memory record with the file's trust fields, for a sync request without payload.
Result<Config2> read_config2_for_sync();

std::int32_t get_nat_type();
Result<> set_nat_type(std::int32_t value);
// The stored serial, or 3 when it is below 4.
std::int32_t get_serial();
std::string get_unlock_pin();
Result<> set_unlock_pin(std::string_view pin);

}  // namespace qmz_common::config
