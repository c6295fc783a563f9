/*
 * Decides which edition is running and builds the application name and the starting settings maps
 * from that decision. The two edition predicates look at the environment and then the file name on
 * each call, and the edition builders call them to add their extra rows. The accessors run a
 * builder once, on first use, and keep the result behind a lock, so a later change of the
 * environment reaches the builders but not the stored values. The flag readers and the name check
 * work apart from the edition.
 */
#include "libs/qmz_common/src/config/app_name.h"

#include <cstdlib>
#include <optional>

#include "build_settings.h"
#include "libs/port/process/process.h"
#include "libs/qmz_common/src/helpers/utf8.h"

namespace qmz_common::config {

namespace {

// Changes only the bytes A to Z, whatever the locale, so the bytes of multi-byte UTF-8 letters
// pass through as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The environment value when it is set and valid UTF-8.
std::optional<std::string> appname_env() {
  const char* v = std::getenv("VANTOREL_APPNAME");
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  // Copied because the pointer from getenv may stop being valid once the environment changes.
  return std::string(v);
}

// The file name of the running executable, when it has a plain one. Bytes that are
// not UTF-8 can never match the ASCII names compared below, so they are kept as
// they are; likewise, ASCII lower-casing decides these comparisons exactly as full
// Unicode lower-casing would (no non-ASCII letter lower-cases into these names).
std::optional<std::string> executable_file_name() {
  auto exe = port::current_executable();
  if (!exe) return std::nullopt;
  const std::string name = exe->filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

}  // namespace

bool is_tarnvale_edition() {
  // A set variable that lacks the prefix does not settle the answer; the file name is still
  // checked. "Q8-Tarnvale-7" matches after lower-casing, "q8-tarnvale" without the last hyphen
  // does not.
  if (auto env = appname_env(); env && ascii_lower(*env).starts_with("q8-tarnvale-")) return true;
  auto name = executable_file_name();
  return name && ascii_lower(*name) == "q8tarnvale.exe";
}

bool is_prell_edition() {
  // An unset variable becomes an empty string, which lacks the prefix, so the check moves on to
  // the file name.
  if (ascii_lower(appname_env().value_or("")).starts_with("q8-prell-")) return true;
  auto name = executable_file_name();
  if (!name) return false;
  const std::string lower = ascii_lower(*name);
  // The hyphen form admits suffixed names: "Q8Prell-2.exe" matches, "q8prell2.exe" does not.
  return lower == "q8prell.exe" || lower.starts_with("q8prell-");
}

SettingsMap edition_overwrite_settings() {
  SettingsMap m{
      {"custom-rendezvous-server", build_settings::kRendezvousHost},
      {"relay-server", std::string(build_settings::kRendezvousHost) + ":443"},
      {"key", build_settings::kRendezvousKey},
      {"api-server", ""},
  };
  if (is_tarnvale_edition()) {
    m["approve-mode"] = "click";
    m["verification-method"] = "use-temporary-password";
  }
  return m;
}

SettingsMap edition_builtin_settings() {
  SettingsMap m{
      {"hide-network-settings", "Y"},     {"hide-server-settings", "Y"},
      {"hide-proxy-settings", "Y"},       {"hide-websocket-settings", "Y"},
      {"hide-remote-printer-settings", "Y"},
  };
  if (is_tarnvale_edition()) {
    m["hide-security-settings"] = "Y";
    m["hide-general-settings"] = "Y";
  }
  return m;
}

SettingsMap edition_hard_settings() {
  SettingsMap m{{"disable-account", "Y"}, {"disable-ab", "Y"}};
  // Both predicates can hold at once, one through the variable and the other through the file
  // name. They write the same "conn-type", so the order of these blocks does not matter.
  if (is_prell_edition()) m["conn-type"] = "incoming";
  if (is_tarnvale_edition()) {
    m["conn-type"] = "incoming";
    m["disable-installation"] = "Y";
  }
  return m;
}

std::string edition_app_name() {
  // Tested first, so this name wins when both predicates hold.
  if (is_tarnvale_edition()) return "q8Tarnvale";
  if (is_prell_edition()) return "q8Prell";
  return "q8Molk";
}

Guarded<std::string>& APP_NAME() {
  // Allocated and never destroyed, so the reference stays usable even while other static objects
  // are torn down at exit. The language runs the initialiser once, even with concurrent first
  // calls.
  static auto& v = *new Guarded<std::string>(edition_app_name());
  return v;
}

Guarded<std::string>& ORG() {
  static auto& v = *new Guarded<std::string>("com.quendal");
  return v;
}

#define SETTINGS_MAP(NAME, INIT)                      \
  Guarded<SettingsMap>& NAME() {                      \
    static auto& v = *new Guarded<SettingsMap>(INIT); \
    return v;                                         \
  }

SETTINGS_MAP(OVERWRITE_SETTINGS, edition_overwrite_settings())
SETTINGS_MAP(DEFAULT_SETTINGS, SettingsMap{})
SETTINGS_MAP(BUILTIN_SETTINGS, edition_builtin_settings())
SETTINGS_MAP(HARD_SETTINGS, edition_hard_settings())
SETTINGS_MAP(OVERWRITE_LOCAL_SETTINGS, SettingsMap{})
SETTINGS_MAP(DEFAULT_LOCAL_SETTINGS, SettingsMap{})
SETTINGS_MAP(OVERWRITE_DISPLAY_SETTINGS, SettingsMap{})
SETTINGS_MAP(DEFAULT_DISPLAY_SETTINGS, SettingsMap{})

#undef SETTINGS_MAP

std::string app_name() { return APP_NAME().get(); }

namespace {
bool builtin_flag_is(std::string_view key, std::string_view value) {
  // Looks the key up under the read lock without copying the map.
  return BUILTIN_SETTINGS().read([&](const SettingsMap& m) {
    auto it = m.find(std::string(key));
    return it != m.end() && it->second == value;
  });
}
}  // namespace

bool no_register_device() { return builtin_flag_is("register-device", "N"); }
bool is_change_permanent_password_disabled() {
  return builtin_flag_is("disable-change-permanent-password", "Y");
}
bool is_unlock_pin_disabled() { return builtin_flag_is("disable-unlock-pin", "Y"); }

Result<> validate_app_name(std::string_view name) {
  if (name.empty()) return fail(ErrorKind::InvalidInput, "application name is empty");
  if (name == "." || name == "..")
    return fail(ErrorKind::InvalidInput, fmt::format("application name '{}' is not a file name", name));
  // Counts bytes, not letters: 33 two-byte letters make 66 bytes and are refused.
  if (name.size() > 64)
    return fail(ErrorKind::InvalidInput, "application name is longer than 64 bytes");
  // Unsigned, so bytes from 0x80 up are not negative and cannot fall below 0x20; otherwise "é"
  // could be refused as a control character.
  for (unsigned char c : name) {
    if (c == '/')
      return fail(ErrorKind::InvalidInput, "application name contains '/'");
    if (c < 0x20 || c == 0x7F)
      return fail(ErrorKind::InvalidInput, "application name contains a control character");
  }
  if (!is_valid_utf8(name)) return fail(ErrorKind::InvalidInput, "application name is not UTF-8");
  return {};
}

}  // namespace qmz_common::config
