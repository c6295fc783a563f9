/*
 * Turns the local settings record into TOML and back, and answers option reads and writes from the
 * one copy in memory. A read goes through LOCAL_CONFIG into get_or, which weighs the forced,
 * stored and default layers. A write checks the text, decides whether the pair is worth storing,
 * then hands change_record a change and store_local_config as the save. The IPC functions are thin
 * entries to the same paths.
 */
#include "libs/qmz_common/src/config/local_config.h"

#include <algorithm>

#include "libs/qmz_common/src/config/options.h"
#include "libs/qmz_common/src/config/paths.h"
#include "libs/qmz_common/src/config/rendezvous.h"
#include "libs/qmz_common/src/helpers/server_host.h"
#include "libs/qmz_common/src/log/log.h"
#include "libs/qmz_common/src/log/outside_text.h"

namespace qmz_common::config {

namespace {

constexpr std::string_view kTarget = "qmz_common::config";
constexpr std::string_view kSuffix = "_local";

// A literal string unless the text holds a quote or a control character.
std::string string_text(std::string_view s) {
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
  // pass for a control character.
  const bool literal = std::none_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\'' || c < 0x20 || c == 0x7F;
  });
  if (!literal) return TomlWriter::string_text(s);
  std::string out;
  out.reserve(s.size() + 2);
  out += '\'';
  out += s;
  out += '\'';
  return out;
}

void array_text(std::string& out, std::string_view key, const std::vector<std::string>& items) {
  out += TomlWriter::key_text(key);
  if (items.empty()) {
    out += " = []\n";
    return;
  }
  out += " = [\n";
  for (const auto& item : items) out += "    " + item + ",\n";
  out += "]\n";
}

void table_text(std::string& out, std::string_view name,
                const std::unordered_map<std::string, std::string>& map) {
  // Sorting pointers avoids copying the entries, and the sort gives equal maps equal text, since
  // an unordered_map has no fixed order.
  std::vector<const std::pair<const std::string, std::string>*> entries;
  for (const auto& e : map) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  out += "\n[" + TomlWriter::key_text(name) + "]\n";
  for (const auto* e : entries)
    out += TomlWriter::key_text(e->first) + " = " + string_text(e->second) + "\n";
}

// An absent key leaves out as it is and succeeds; a value that is no table, or an entry that is no
// string, fails the load.
ConfigResult<void> read_string_map(const toml::table& t, std::string_view key,
                                   std::unordered_map<std::string, std::string>& out) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return {};
  const auto* table = n->as_table();
  if (table == nullptr) return std::unexpected(parse_error());
  for (const auto& [k, v] : *table) {
    const auto* s = v.as_string();
    if (s == nullptr) return std::unexpected(parse_error());
    out[std::string(k.str())] = s->get();
  }
  return {};
}

ConfigResult<void> read_size(const toml::table& t, std::array<std::int32_t, 4>& out) {
  const toml::node* n = t.get("size");
  if (n == nullptr) return {};
  const auto* a = n->as_array();
  if (a == nullptr || a->size() != out.size()) return std::unexpected(parse_error());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto* v = a->get(i)->as_integer();
    // TOML integers have 64 bits, so the range is checked before the cast: 2147483647 passes,
    // 2147483648 is refused.
    if (v == nullptr || v->get() < INT32_MIN || v->get() > INT32_MAX)
      return std::unexpected(parse_error());
    out[i] = static_cast<std::int32_t>(v->get());
  }
  return {};
}

ConfigResult<void> read_fav(const toml::table& t, std::vector<std::string>& out) {
  const toml::node* n = t.get("fav");
  if (n == nullptr) return {};
  const auto* a = n->as_array();
  if (a == nullptr) return std::unexpected(parse_error());
  for (const auto& item : *a) {
    const auto* s = item.as_string();
    if (s == nullptr) return std::unexpected(parse_error());
    out.push_back(s->get());
  }
  return {};
}

}  // namespace

ConfigResult<LocalConfig> LocalConfig::from_toml(const toml::table& t) {
  LocalConfig c;
  // All six reads run while the list is built; the loop then returns the first error in list
  // order, and the partly filled c is dropped.
  for (auto step : {read_string(t, "remote_id", c.remote_id),
                    read_string(t, "kb_layout_type", c.kb_layout_type), read_size(t, c.size),
                    read_fav(t, c.fav), read_string_map(t, "options", c.options),
                    read_string_map(t, "ui_flutter", c.ui_flutter)})
    if (!step) return std::unexpected(step.error());
  return c;
}

std::string LocalConfig::to_toml() const {
  std::string out;
  out += "remote_id = " + string_text(remote_id) + "\n";
  out += "kb_layout_type = " + string_text(kb_layout_type) + "\n";
  std::vector<std::string> numbers;
  for (auto v : size) numbers.push_back(std::to_string(v));
  array_text(out, "size", numbers);
  std::vector<std::string> favourites;
  for (const auto& f : fav) favourites.push_back(string_text(f));
  array_text(out, "fav", favourites);
  table_text(out, "options", options);
  table_text(out, "ui_flutter", ui_flutter);
  return out;
}

Guarded<LocalConfig>& LOCAL_CONFIG() {
  // Loaded once, by the first caller, while others wait. The object is never destroyed, so threads
  // still running at process exit can use it.
  static auto& v = *new Guarded<LocalConfig>(load_local_config());
  return v;
}

LocalConfig load_local_config() {
  const auto path = config_file_path(kSuffix);
  auto loaded = load_toml_file<LocalConfig>(path);
  if (loaded) return std::move(*loaded);
  if (!loaded.error().is_not_found())
    LOG_ERROR(kTarget, "Failed to load config '{}': {}", log::escaped(path.string()),
              log::escaped(loaded.error().message()));
  return {};
}

Result<> store_local_config(const LocalConfig& config) {
  auto stored = store_toml_file(config_file_path(kSuffix), config);
  if (stored) return {};
  const ConfigFileError& e = stored.error();
  LOG_ERROR(kTarget, "Failed to store {} config: {}", kSuffix, log::escaped(e.message()));
  return fail(e.cause().kind(), e.message());
}

std::string get_local_option(std::string_view key) {
  // A stored empty value counts as a hit; only a key that no layer holds falls to value_or.
  return LOCAL_CONFIG().read([&](const LocalConfig& c) {
    return get_or(OVERWRITE_LOCAL_SETTINGS(), c.options, DEFAULT_LOCAL_SETTINGS(), key)
        .value_or(std::string());
  });
}

Result<> set_local_option(std::string key, std::string value) {
  if (auto ok = check_option_text(key, value); !ok) return ok;
  // Decided before LOCAL_CONFIG is locked, so no settings map lock is held when change_record
  // takes it.
  const bool store =
      should_store_option(OVERWRITE_LOCAL_SETTINGS(), key, DEFAULT_LOCAL_SETTINGS(), value);
  // The key and value are moved from, so this change can run only once.
  const auto change = [&](LocalConfig& c) noexcept {
    // apply_option would take "" as a removal and let a default such as "de" show through, so ""
    // is written here directly. Returning true asks for a save even when nothing differs. If store
    // is false, the key is removed below instead.
    if (store && key == "lang" && value == "default") {
      c.options[key] = "";
      return true;
    }
    return apply_option(c.options, std::move(key), std::move(value), store);
  };
  return saved_or_error(change_record(LOCAL_CONFIG(), change, store_local_config));
}

std::string get_local_option_with_defaults(std::string_view key) {
  std::string v = get_local_option(key);
  // Applied on reading only: the stored value stays "pt" or "br".
  if (key == "lang" && (v == "pt" || v == "br")) return "pt-br";
  // The server is looked up last, only for an unset or empty value, so an explicit "Y" is returned
  // whatever the server.
  if ((key == "enable-webrtc" || key == "enable-udp-punch" || key == "enable-ipv6-punch") &&
      v.empty() && !is_public_server_host(get_rendezvous_server()))
    return "N";
  return v;
}

Result<> set_local_option_from_ipc(std::string_view key, std::string value) {
  return set_local_option(std::string(key), std::move(value));
}

std::string get_local_option_from_ipc(std::string key) {
  return get_local_option_with_defaults(key);
}

}  // namespace qmz_common::config
