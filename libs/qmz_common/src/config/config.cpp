/*
 * Reads, writes and changes the main configuration record. At start-up init_config loads the file
 * and settles the device id, decrypting it, taking over a plain one or generating a new one. Later
 * changes go through change_config or replace_record with store_config as the saving step, which
 * seals a private copy and leaves the caller's record plain. Replacing the record also drops a
 * cached key pair that no longer matches. Copies of the secret key are overwritten once they have
 * served their purpose.
 */
#include "libs/qmz_common/src/config/config.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "libs/qmz_common/src/config/id.h"
#include "libs/qmz_common/src/config/paths.h"
#include "libs/qmz_common/src/config/permanent_password/permanent_password.h"
#include "libs/qmz_common/src/log/log.h"
#include "libs/qmz_common/src/log/outside_text.h"
#include "libs/qmz_common/src/password_security/password_security.h"

namespace qmz_common::config {

namespace {

constexpr const char* kTarget = "qmz_common::config";
constexpr const char* kMask = "<hidden>";

// Fails at the first element that is not an integer from 0 to 255. The output may then be partly
// filled, which does no harm here because from_toml gives up the whole record.
ConfigResult<void> read_byte_array(const toml::node& node, std::vector<std::uint8_t>& out) {
  const auto* array = node.as_array();
  if (array == nullptr) return std::unexpected(parse_error());
  out.clear();
  out.reserve(array->size());
  for (const auto& item : *array) {
    const auto* value = item.as_integer();
    // Checked before the cast, which would turn 256 into 0 without notice.
    if (value == nullptr || value->get() < 0 || value->get() > 255)
      return std::unexpected(parse_error());
    out.push_back(static_cast<std::uint8_t>(value->get()));
  }
  return {};
}

// Borrows the vector's bytes, so the view must not outlive the vector or a change of its size.
std::string_view chars_of(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

ConfigResult<Config> Config::from_toml(const toml::table& table) {
  Config c;
  // "id" is still read although to_toml never writes it: init_config takes over a plain id found
  // there.
  for (auto [key, field] : {std::pair{"id", &c.id}, {"enc_id", &c.enc_id},
                            {"password", &c.password}, {"salt", &c.salt}})
    if (auto r = read_string(table, key, *field); !r) return std::unexpected(r.error());
  if (const toml::node* node = table.get("key_pair")) {
    // Exactly two arrays, secret key first and public key second, the order in which to_toml
    // writes them.
    const auto* halves = node->as_array();
    if (halves == nullptr || halves->size() != 2) return std::unexpected(parse_error());
    if (auto r = read_byte_array(*halves->get(0), c.key_pair.secret_key); !r)
      return std::unexpected(r.error());
    if (auto r = read_byte_array(*halves->get(1), c.key_pair.public_key); !r)
      return std::unexpected(r.error());
  }
  if (auto r = read_bool(table, "key_confirmed", c.key_confirmed); !r)
    return std::unexpected(r.error());
  if (const toml::node* node = table.get("keys_confirmed")) {
    const auto* flags = node->as_table();
    if (flags == nullptr) return std::unexpected(parse_error());
    for (const auto& [key, value] : *flags) {
      const auto* flag = value.as_boolean();
      if (flag == nullptr) return std::unexpected(parse_error());
      c.keys_confirmed.emplace(std::string(key.str()), flag->get());
    }
  }
  return c;
}

std::string Config::to_toml() const {
  TomlWriter w;
  w.string("enc_id", enc_id);
  w.string("password", password);
  w.string("salt", salt);
  w.byte_arrays("key_pair", {chars_of(key_pair.secret_key), chars_of(key_pair.public_key)});
  w.boolean("key_confirmed", key_confirmed);
  // The table comes last because in TOML any plain key after a table header belongs to that table.
  w.table("keys_confirmed");
  std::vector<std::pair<std::string, bool>> flags(keys_confirmed.begin(), keys_confirmed.end());
  // An unordered_map has no fixed order; sorting gives the same text for the same flags.
  std::ranges::sort(flags);
  for (const auto& [key, value] : flags) w.boolean(key, value);
  return w.take();
}

std::string Config::debug_string() const {
  std::vector<std::pair<std::string, bool>> flags(keys_confirmed.begin(), keys_confirmed.end());
  std::ranges::sort(flags);
  std::string map;
  for (const auto& [key, value] : flags)
    map += fmt::format("{}{:?}: {}", map.empty() ? "" : ", ", key, value);
  return fmt::format(
      "Config {{ id: {:?}, enc_id: {:?}, password: {}, salt: {:?}, key_pair: {}, "
      "key_confirmed: {}, keys_confirmed: {{{}}} }}",
      id, enc_id, kMask, salt, kMask, key_confirmed, map);
}

Config load_config() {
  const auto path = config_file_path("");
  Config config;
  if (auto loaded = load_toml_file<Config>(path)) {
    config = std::move(*loaded);
  } else if (!loaded.error().is_not_found()) {
    LOG_ERROR(kTarget, "Failed to load config '{}': {}", log::escaped(path.string()),
              log::escaped(loaded.error().message()));
  }
  LOG_TRACE(kTarget, "{}", config.debug_string());
  return config;
}

Result<> store_config(const Config& record) {
  // Sealing, clearing the id and wiping the key all happen on this copy, so the record in memory
  // keeps its plain values.
  Config copy = record;
  if (auto valid = permanent_password::validate_password_storage(copy); !valid) {
    LOG_ERROR(kTarget, "Clearing invalid permanent password storage before storing config: {}",
              valid.error().message());
    // Password and salt go together, and the rest of the record is still saved.
    copy.password.clear();
    copy.salt.clear();
  } else if (!copy.password.empty() && !permanent_password::decode_hash_storage(copy.password) &&
             !permanent_password::is_damaged_hash_storage(copy.password)) {
    // A plain password is written sealed; an unchanged one keeps the file's ciphertext.
    Config file = load_config();
    // This second record was loaded only for its stored password, so its secret key is wiped
    // before the block ends.
    sodium_memzero(file.key_pair.secret_key.data(), file.key_pair.secret_key.size());
    copy.password = encrypt_for_store(copy.password, file.password);
  }
  // Encrypts again only when the stored text does not decrypt to the current id; an unchanged id
  // keeps its ciphertext.
  const DecryptedField enc_id = decrypt_str_or_original(copy.enc_id, "00");
  if (!enc_id.decrypted || enc_id.value != copy.id)
    copy.enc_id = encrypt_str_or_original(copy.id, "00");
  // Must follow the enc_id step, which takes its value from the id.
  copy.id.clear();
  auto stored = store_toml_file(config_file_path(""), copy);
  // Done before the result is looked at, so the key is wiped after a failed save as well.
  sodium_memzero(copy.key_pair.secret_key.data(), copy.key_pair.secret_key.size());
  if (!stored) {
    const std::string why = stored.error().message();
    LOG_ERROR(kTarget, "Failed to store {} config: {}", "", log::escaped(why));
    return fail(stored.error().cause().kind(), why);
  }
  return {};
}

Config init_config() {
  Config config = load_config();
  if (auto valid = permanent_password::validate_password_storage(config); !valid)
    LOG_ERROR(kTarget, "Failed to validate or decrypt permanent password storage: {}",
              valid.error().message());
  // Three outcomes: enc_id decrypts and gives the id; enc_id is empty and id holds plain text,
  // which is kept and saved encrypted; or neither holds, and a new id is generated.
  const DecryptedField enc_id = decrypt_str_or_original(config.enc_id, "00");
  if (enc_id.decrypted) {
    config.id = enc_id.value;
  } else if (config.enc_id.empty() && !config.id.empty() &&
             !decrypt_str_or_original(config.id, "00").decrypted) {
    (void)store_config(config);  // a plain id from an older file: now only as enc_id
  } else {
    LOG_WARN(kTarget, "ID is invalid, generating new one");
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (auto id = generate_id()) {
        config.id = std::move(*id);
        (void)store_config(config);
        // A generated id ends the loop whether or not its save succeeded; the record in memory
        // uses it either way. After three failed attempts the id stays as loaded.
        break;
      }
      LOG_ERROR(kTarget, "Failed to generate new id");
    }
  }
  return config;
}

void wipe_secret_key(Config& record) noexcept {
  // sodium_memzero is used because a compiler may drop a plain memset on memory that is not read
  // again.
  sodium_memzero(record.key_pair.secret_key.data(), record.key_pair.secret_key.size());
}

Config get_config() { return CONFIG().get(); }

Result<bool> set_config(Config record) {
  // Kept aside because the record is moved away below, while the cache check still needs its key
  // pair.
  KeyPair new_pair = record.key_pair;
  Result<bool> changed = replace_record(CONFIG(), std::move(record), store_config, wipe_secret_key);
  // Only a replacement that was saved touches the cache; an equal record or a failed save leaves
  // it alone.
  if (changed && *changed) {
    KEY_PAIR_CACHE().write([&](std::optional<KeyPair>& cache) noexcept {
      // A cached pair equal to the new one stays, so a sync that changes other fields does not
      // drop it.
      if (cache && *cache != new_pair) {
        cache.reset();
        LOG_INFO(kTarget, "key pair cache invalidated");
      }
    });
  }
  sodium_memzero(new_pair.secret_key.data(), new_pair.secret_key.size());
  return changed;
}

std::string get_id() {
  // The read lock is released once the id is copied, so set_id below can take the write lock.
  std::string id = CONFIG().read([](const Config& c) noexcept { return c.id; });
  if (!id.empty()) return id;
  auto generated = generate_id();
  if (!generated) return {};
  set_id(*generated);
  return *generated;
}

void set_id(std::string id) {
  (void)change_config([&](Config& c) noexcept {
    // Returning false reports that nothing changed.
    if (c.id == id) return false;
    c.id = std::move(id);
    return true;
  });
}

bool get_key_confirmed() {
  return CONFIG().read([](const Config& c) noexcept { return c.key_confirmed; });
}

void set_key_confirmed(bool confirmed) {
  (void)change_config([&](Config& c) noexcept {
    if (c.key_confirmed == confirmed) return false;
    c.key_confirmed = confirmed;
    // Going from confirmed to unconfirmed also forgets the per-key flags; going the other way
    // keeps them.
    if (!confirmed) c.keys_confirmed.clear();
    return true;
  });
}

}  // namespace qmz_common::config
