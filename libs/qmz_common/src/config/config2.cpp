#include "libs/qmz_common/src/config/config2.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <iterator>

#include "libs/qmz_common/src/config/app_name.h"
#include "libs/qmz_common/src/config/paths.h"
#include "libs/qmz_common/src/helpers/sodium.h"
#include "libs/qmz_common/src/helpers/utf8.h"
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

// What a reader keeps of the options table. The saves and the trust-field readers
// need every other field of the file and only a check of its options, which can be
// the bulk of it.
enum class Options { Keep, CheckOnly };

ConfigResult<Config2> config2_from_toml(const toml::table& t, Options keep) {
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
    if (keep == Options::Keep) c.options.reserve(table->size());
    for (const auto& [key, value] : *table) {
      const auto* s = value.as_string();
      if (s == nullptr) return std::unexpected(parse_error());
      if (keep == Options::Keep) c.options.emplace(std::string(key.str()), s->get());
    }
  }
  return c;
}

ConfigResult<Config2> load_config2_file(const std::filesystem::path& path, Options keep) {
  auto table = load_toml_table(path);
  if (!table) return std::unexpected(table.error());
  return config2_from_toml(*table, keep);
}

using Digest = std::array<unsigned char, crypto_generichash_BYTES>;

Digest text_digest(std::string_view text) {
  ensure_sodium();
  Digest d;
  crypto_generichash(d.data(), d.size(), reinterpret_cast<const unsigned char*>(text.data()),
                     text.size(), nullptr, 0);
  return d;
}

// The digest of a file's bytes, read in pieces; nothing when it cannot be read.
std::optional<Digest> file_digest(const std::filesystem::path& path) {
  ensure_sodium();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES);
  unsigned char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    crypto_generichash_update(&state, buf, static_cast<unsigned long long>(n));
  }
  ::close(fd);
  Digest d;
  crypto_generichash_final(&state, d.data(), d.size());
  return d;
}

using StoredOptions = std::unordered_map<std::string, std::string>;

// The file as this process's last save wrote it: the digest of its text and what
// reading it back gives, options aside but for the cross-checked ones. The readers
// during a save and its checks find the file unchanged and take these instead of
// parsing a possibly large file again while the old and the new record are both in
// memory. Behind its own lock (taken after CONFIG2's, never before).
struct WrittenFile {
  Digest digest;
  Config2 fields;
  StoredOptions checked_options;
};

Guarded<std::optional<WrittenFile>>& WRITTEN_FILE() {
  static auto& v = *new Guarded<std::optional<WrittenFile>>();
  return v;
}

void remember_written(std::string_view text, Config2 fields, const StoredOptions& options) {
  std::optional<WrittenFile> written;
  // A text that is not UTF-8 would not load back at all.
  if (is_valid_utf8(text)) {
    written.emplace(WrittenFile{text_digest(text), std::move(fields), {}});
    for (std::string_view key : kCrossCheckedOptions)
      if (auto it = options.find(std::string(key)); it != options.end())
        written->checked_options.insert(*it);
  }
  WRITTEN_FILE().write([&](std::optional<WrittenFile>& w) noexcept { w = std::move(written); });
}

// The last save's entry when the file at `path` still holds exactly its text.
template <class Fn>
auto from_written_file(const std::filesystem::path& path, Fn take)
    -> std::optional<decltype(take(std::declval<const WrittenFile&>()))> {
  const auto digest = file_digest(path);
  if (!digest) return std::nullopt;
  return WRITTEN_FILE().read(
      [&](const std::optional<WrittenFile>& w) -> std::optional<decltype(take(*w))> {
        if (!w || w->digest != *digest) return std::nullopt;
        return take(*w);
      });
}

// What load_config2_file(path, Options::CheckOnly) gives.
ConfigResult<Config2> load_config2_fields(const std::filesystem::path& path) {
  if (auto fields = from_written_file(path, [](const WrittenFile& w) { return w.fields; }))
    return std::move(*fields);
  return load_config2_file(path, Options::CheckOnly);
}

// The fields a save takes from elsewhere than the record in memory.
struct StoredFields {
  const std::string& unlock_pin;
  const std::string& trusted_devices;
  const std::optional<TomlValue>& trusted_devices_v2;
  const std::optional<Socks5Server>& socks;
};

std::string config2_toml(const Config2& c, const StoredFields& f) {
  TomlWriter w;
  // The options are most of the text: room for them at once instead of regrowing.
  std::size_t options_size = 16;
  for (const auto& [key, value] : c.options) options_size += key.size() + value.size() + 6;
  w.reserve(256 + f.unlock_pin.size() + f.trusted_devices.size() + options_size);
  w.string("rendezvous_server", c.rendezvous_server);
  w.integer("nat_type", c.nat_type);
  w.integer("serial", c.serial);
  w.string("unlock_pin", f.unlock_pin);
  if (!f.trusted_devices.empty()) w.string("trusted_devices", f.trusted_devices);
  if (f.trusted_devices_v2) w.value("trusted_devices_v2", f.trusted_devices_v2->node());
  if (f.socks) write_socks5_server_toml(w, *f.socks);
  w.table("options");
  for (const auto& [key, value] : c.options) w.string(key, value);
  return w.take();
}

// The strict reading: a missing file is the default record, a file that is not TOML
// or of the wrong types "Invalid configuration file", any other failure its text.
Result<Config2> strictly(ConfigResult<Config2> loaded) {
  if (loaded) return std::move(*loaded);
  const ConfigFileError& e = loaded.error();
  if (e.is_not_found()) return Config2{};
  if (e.kind() == ConfigFileErrorKind::Parse) return fail(std::string(kInvalidConfigFile));
  return fail(e.message());
}

Result<Config2> load_config2_strict(const std::filesystem::path& path, Options keep) {
  return strictly(load_config2_file(path, keep));
}

}  // namespace

ConfigResult<Config2> Config2::from_toml(const toml::table& t) {
  return config2_from_toml(t, Options::Keep);
}

std::string Config2::to_toml() const {
  return config2_toml(*this, {unlock_pin, trusted_devices, trusted_devices_v2, socks});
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
  Config2 disk;  // without its options; the parsed file is gone before the text is made
  if (auto loaded = load_config2_fields(path)) {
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
  // Trust credentials reach the file only through set_trusted_device_grants. The record
  // itself is not copied: it may hold a large option map.
  std::optional<Socks5Server> socks = record.socks;
  if (socks) {
    const std::string previous = disk.socks ? disk.socks->password : std::string();
    socks->password = encrypt_for_store(socks->password, previous);
  }
  const std::string pin = encrypt_for_store(record.unlock_pin, disk.unlock_pin);
  const std::string text =
      config2_toml(record, {pin, disk.trusted_devices, disk.trusted_devices_v2, socks});
  if (auto stored = store_toml_text(path, text); !stored) {
    LOG_ERROR(kLog, "Failed to store {} config: {}", "2", log::escaped(stored.error().message()));
    return fail(stored.error().message());
  }
  // What the file now gives back: the record's fields as written, options aside.
  Config2 written;
  written.rendezvous_server = record.rendezvous_server;
  written.nat_type = record.nat_type;
  written.serial = record.serial;
  written.unlock_pin = pin;
  written.trusted_devices = std::move(disk.trusted_devices);
  written.trusted_devices_v2 = std::move(disk.trusted_devices_v2);
  written.socks = std::move(socks);
  remember_written(text, std::move(written), record.options);
  return {};
}

Result<bool> set_config2(Config2 record) {
  return replace_record(CONFIG2(), std::move(record), store_config2);
}

Result<Config2> load_config2_strict(const std::filesystem::path& path) {
  return load_config2_strict(path, Options::Keep);
}

Result<std::pair<std::string, std::string>> get_trusted_device_grants() {
  return CONFIG2().read([&](const Config2&) -> Result<std::pair<std::string, std::string>> {
    auto disk = load_config2_strict(config2_path(), Options::CheckOnly);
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
    auto disk = load_config2_strict(config2_path(), Options::CheckOnly);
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
    auto disk = strictly(load_config2_fields(path));
    if (!disk) return std::unexpected(disk.error());
    if (disk->trusted_devices != record.trusted_devices ||
        disk->trusted_devices_v2 != record.trusted_devices_v2) {
      // The record as read from the file: every other field keeps its stored bytes.
      auto whole = load_config2_strict(path, Options::Keep);
      if (!whole) return std::unexpected(whole.error());
      whole->trusted_devices = record.trusted_devices;
      whole->trusted_devices_v2 = record.trusted_devices_v2;
      if (auto stored = store_toml_file(path, *whole); !stored) return fail(stored.error().message());
    }
    current.trusted_devices = record.trusted_devices;
    current.trusted_devices_v2 = record.trusted_devices_v2;
    return {};
  });
}

ConfigResult<StoredOptions> load_cross_checked_file_options() {
  const auto path = config2_path();
  if (auto options = from_written_file(path, [](const WrittenFile& w) { return w.checked_options; }))
    return std::move(*options);
  auto table = load_toml_table(path);
  if (!table) {
    if (table.error().is_not_found()) return StoredOptions{};
    return std::unexpected(table.error());
  }
  StoredOptions found;
  if (const toml::node* options = table->get("options")) {
    const auto* entries = options->as_table();
    if (entries == nullptr) return std::unexpected(parse_error());
    for (const auto& [key, value] : *entries) {
      const auto* s = value.as_string();
      if (s == nullptr) return std::unexpected(parse_error());
      if (std::ranges::find(kCrossCheckedOptions, key.str()) != std::end(kCrossCheckedOptions))
        found.emplace(std::string(key.str()), s->get());
    }
  }
  return found;
}

Result<Config2> read_config2_for_sync() {
  return CONFIG2().read([&](const Config2& current) -> Result<Config2> {
    auto disk = load_config2_strict(config2_path(), Options::CheckOnly);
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
