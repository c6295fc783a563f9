#include "libs/qmz_common/src/config/config2.h"

#include "libs/qmz_common/src/config/app_name.h"
#include "libs/qmz_common/src/config/paths.h"
#include "libs/qmz_common/src/log/log.h"
#include "libs/qmz_common/src/log/log_throttle.h"
#include "libs/qmz_common/src/log/outside_text.h"
#include "libs/qmz_common/src/password_security/password_security.h"

namespace qmz_common::config {

namespace {

constexpr std::string_view kLog = "qmz_common::config";
constexpr std::string_view kInvalidConfigFile = "Invalid configuration file";
constexpr std::string_view kInvalidGrantsField = "Invalid trusted-device grants field";

std::filesystem::path config2_path() { return config_file_path("2"); }

bool invalid_v2(const std::optional<TomlValue>& v) { return v && !v->is_string(); }

}  // namespace

ConfigResult<Config2> Config2::from_toml(const toml::table& t) {
  Config2 c;
  if (auto r = read_string(t, "rendezvous_server", c.rendezvous_server); !r) return std::unexpected(r.error());
  if (auto r = read_i32(t, "nat_type", c.nat_type); !r) return std::unexpected(r.error());
  if (auto r = read_i32(t, "serial", c.serial); !r) return std::unexpected(r.error());
  if (auto r = read_string(t, "unlock_pin", c.unlock_pin); !r) return std::unexpected(r.error());
  if (auto r = read_string(t, "trusted_devices", c.trusted_devices); !r) return std::unexpected(r.error());
  if (const toml::node* v2 = t.get("trusted_devices_v2")) c.trusted_devices_v2 = TomlValue(*v2);
  if (const toml::node* socks = t.get("socks")) {
    auto s = socks5_server_from_toml(*socks);
    if (!s) return std::unexpected(s.error());
    c.socks = std::move(*s);
  }
  if (const toml::node* options = t.get("options")) {
    const auto* table = options->as_table();
    if (table == nullptr) return std::unexpected(parse_error());
    for (const auto& [key, value] : *table) {
      const auto* s = value.as_string();
      if (s == nullptr) return std::unexpected(parse_error());
      c.options.emplace(std::string(key.str()), s->get());
    }
  }
  return c;
}

std::string Config2::to_toml() const {
  TomlWriter w;
  w.string("rendezvous_server", rendezvous_server);
  w.integer("nat_type", nat_type);
  w.integer("serial", serial);
  w.string("unlock_pin", unlock_pin);
  if (!trusted_devices.empty()) w.string("trusted_devices", trusted_devices);
  if (trusted_devices_v2) w.value("trusted_devices_v2", trusted_devices_v2->node());
  if (socks) write_socks5_server_toml(w, *socks);
  w.table("options");
  for (const auto& [key, value] : options) w.string(key, value);
  return w.take();
}

Config2 init_config2() {
  const auto path = config2_path();
  Config2 record;
  if (auto loaded = load_toml_file<Config2>(path)) {
    record = std::move(*loaded);
  } else if (!loaded.error().is_not_found()) {
    LOG_ERROR(kLog, "Failed to load config '{}': {}", log::escaped(path.string()),
              log::escaped(loaded.error().message()));
  }
  bool store = false;
  if (record.socks) {
    auto d = decrypt_str_or_original(record.socks->password, "00");
    record.socks->password = std::move(d.value);
    store |= d.store_again;
  }
  auto pin = decrypt_str_or_original(record.unlock_pin, "00");
  record.unlock_pin = std::move(pin.value);
  store |= pin.store_again;
  // A plain-text secret found in the file is written back encrypted at once.
  if (store) (void)store_config2(record);
  return record;
}

Guarded<Config2>& CONFIG2() {
  static auto& v = *new Guarded<Config2>(init_config2());
  return v;
}

Result<> store_config2(const Config2& record) {
  static LogThrottle invalid_file{std::chrono::seconds(30)};
  static LogThrottle unreadable{std::chrono::seconds(30)};
  static LogThrottle invalid_grants{std::chrono::seconds(30)};

  const auto path = config2_path();
  Config2 out = record;
  Config2 disk;
  if (auto loaded = load_toml_file<Config2>(path)) {
    disk = std::move(*loaded);
  } else {
    const ConfigFileError& e = loaded.error();
    const bool not_utf8 =
        e.kind() == ConfigFileErrorKind::Read && e.cause().kind() == ErrorKind::InvalidData;
    if (e.is_not_found()) {
      // No file yet: nothing to keep.
    } else if (e.kind() == ConfigFileErrorKind::Parse || not_utf8) {
      LOG_THROTTLED(invalid_file, log::Level::Warn, kLog,
                    "Invalid configuration file; saving settings without trust credentials");
    } else {
      LOG_THROTTLED(unreadable, log::Level::Error, kLog, "Failed to read config2; skipping save: {}",
                    log::escaped(e.message()));
      return fail(fmt::format("Failed to read config2; skipping save: {}", e.message()));
    }
  }
  if (invalid_v2(disk.trusted_devices_v2)) {
    LOG_THROTTLED(invalid_grants, log::Level::Warn, kLog,
                  "Invalid trusted-device grants field; saving settings without V2 trust credentials");
    disk.trusted_devices_v2.reset();
  }
  // Trust credentials reach the file only through set_trusted_device_grants.
  out.trusted_devices = disk.trusted_devices;
  out.trusted_devices_v2 = disk.trusted_devices_v2;
  if (out.socks) {
    const std::string previous = disk.socks ? disk.socks->password : std::string();
    out.socks->password = encrypt_for_store(out.socks->password, previous);
  }
  out.unlock_pin = encrypt_for_store(out.unlock_pin, disk.unlock_pin);
  if (auto stored = store_toml_file(path, out); !stored) {
    LOG_ERROR(kLog, "Failed to store {} config: {}", "2", log::escaped(stored.error().message()));
    return fail(stored.error().message());
  }
  return {};
}

Result<bool> set_config2(Config2 record) {
  return replace_record(CONFIG2(), std::move(record), store_config2);
}

Result<Config2> load_config2_strict(const std::filesystem::path& path) {
  auto loaded = load_toml_file<Config2>(path);
  if (loaded) return std::move(*loaded);
  const ConfigFileError& e = loaded.error();
  if (e.is_not_found()) return Config2{};
  if (e.kind() == ConfigFileErrorKind::Parse) return fail(std::string(kInvalidConfigFile));
  return fail(e.message());
}

Result<std::pair<std::string, std::string>> get_trusted_device_grants() {
  return CONFIG2().read([&](const Config2&) -> Result<std::pair<std::string, std::string>> {
    auto disk = load_config2_strict(config2_path());
    if (!disk) return std::unexpected(disk.error());
    std::string v2;
    if (disk->trusted_devices_v2) {
      const std::string* s = disk->trusted_devices_v2->as_string();
      if (s == nullptr) return fail(std::string(kInvalidGrantsField));
      v2 = *s;
    }
    return std::pair{std::move(v2), std::move(disk->trusted_devices)};
  });
}

Result<bool> has_trusted_devices_v2() {
  return CONFIG2().read([&](const Config2&) -> Result<bool> {
    auto disk = load_config2_strict(config2_path());
    if (!disk) return std::unexpected(disk.error());
    if (!disk->trusted_devices_v2) return false;
    const std::string* s = disk->trusted_devices_v2->as_string();
    return s == nullptr || !s->empty();
  });
}

Result<> set_trusted_device_grants(const Config2& record) {
  if (invalid_v2(record.trusted_devices_v2)) return fail(std::string(kInvalidGrantsField));
  return CONFIG2().write([&](Config2& current) -> Result<> {
    const auto path = config2_path();
    auto disk = load_config2_strict(path);
    if (!disk) return std::unexpected(disk.error());
    if (disk->trusted_devices != record.trusted_devices ||
        disk->trusted_devices_v2 != record.trusted_devices_v2) {
      disk->trusted_devices = record.trusted_devices;
      disk->trusted_devices_v2 = record.trusted_devices_v2;
      // The record as read from the file: every other field keeps its stored bytes.
      if (auto stored = store_toml_file(path, *disk); !stored) return fail(stored.error().message());
    }
    current.trusted_devices = record.trusted_devices;
    current.trusted_devices_v2 = record.trusted_devices_v2;
    return {};
  });
}

Result<Config2> read_config2_for_sync() {
  return CONFIG2().read([&](const Config2& current) -> Result<Config2> {
    auto disk = load_config2_strict(config2_path());
    if (!disk) return std::unexpected(disk.error());
    Config2 copy = current;
    copy.trusted_devices = std::move(disk->trusted_devices);
    copy.trusted_devices_v2 = std::move(disk->trusted_devices_v2);
    return copy;
  });
}

std::int32_t get_nat_type() {
  return CONFIG2().read([](const Config2& c) { return c.nat_type; });
}

Result<> set_nat_type(std::int32_t value) {
  return change_config2([&](Config2& c) noexcept {
    if (c.nat_type == value) return false;
    c.nat_type = value;
    return true;
  });
}

std::int32_t get_serial() {
  const std::int32_t serial = CONFIG2().read([](const Config2& c) { return c.serial; });
  return serial > 3 ? serial : 3;
}

std::string get_unlock_pin() {
  if (is_unlock_pin_disabled()) return {};
  return CONFIG2().read([](const Config2& c) { return c.unlock_pin; });
}

Result<> set_unlock_pin(std::string_view pin) {
  if (is_unlock_pin_disabled()) return {};
  return change_config2([&](Config2& c) noexcept {
    if (c.unlock_pin == pin) return false;
    c.unlock_pin = std::string(pin);
    return true;
  });
}

}  // namespace qmz_common::config
