/*
 * Reads a signed text file, verifies it and spreads its JSON members over the global settings
 * maps. The path runs from the executable's location through file reading and trimming to
 * apply_custom_client_config, which decodes, checks the signature and parses before it writes
 * anything. It then takes the app name, the default section, the override section and the
 * remaining members, in that order, removing each named member so that the last step sees only
 * what is left. Sections are routed key by key through four tables that map a dashed spelling to
 * the stored one.
 */
#include "src/common/custom_client.h"

#include <sodium.h>

#include <array>
#include <map>
#include <unordered_map>

#include "build_settings.h"
#include "libs/port/fs/fs.h"
#include "libs/port/process/process.h"
#include "libs/qmz_common/src/config/app_name.h"
#include "libs/qmz_common/src/helpers/base64.h"
#include "libs/qmz_common/src/helpers/sodium.h"
#include "libs/qmz_common/src/helpers/utf8.h"
#include "libs/qmz_common/src/json/document.h"
#include "libs/qmz_common/src/log/log.h"

namespace libvantorel::common {

namespace {

namespace config = qmz_common::config;
using config::SettingsMap;
using qmz_common::json::Kind;
using qmz_common::json::ValueRef;

constexpr std::string_view kLog = "libvantorel::common";

// Each row gives the spelling under which a value is stored, while the file is matched against the
// dashed form: "view-only" in the file ends up as "view_only" in the map. The array size must
// equal the number of rows, since a larger one would still compile and add an empty name to the
// index.
constexpr std::array<std::string_view, 29> KEYS_DISPLAY_SETTINGS = {
    "view_only", "show_monitors_toolbar", "collapse_toolbar", "show_remote_cursor",
    "follow_remote_cursor", "follow_remote_window", "zoom-cursor", "show_quality_monitor",
    "disable_audio", "enable-file-copy-paste", "disable_clipboard", "lock_after_session_end",
    "privacy_mode", "touch-mode", "i444", "reverse_mouse_wheel", "swap-left-right-mouse",
    "displays_as_individual_windows", "use_all_my_displays_for_the_remote_session", "view_style",
    "terminal-persistent", "scroll_style", "edge-scroll-edge-thickness", "image_quality",
    "custom_image_quality", "custom-fps", "codec-preference", "sync-init-clipboard",
    "trackpad-speed"};

// "touch-mode" also stands in the display table, which is searched first, so a section's value for
// it goes to the display map and not to the local one.
constexpr std::array<std::string_view, 49> KEYS_LOCAL_SETTINGS = {
    "theme", "lang", "enable-confirm-closing-tabs", "enable-open-new-connections-in-tabs",
    "use-texture-render", "allow-d3d-render", "sync-ab-with-recent-sessions", "sync-ab-tags",
    "filter-ab-by-intersection", "remote-menubar-drag-left", "remote-menubar-drag-right",
    "hideAbTagsPanel", "remoteMenubarState", "peer-sorting", "peer-tab-index", "peer-tab-order",
    "peer-tab-visible", "peer-card-ui-type", "current-ab-name", "disable-floating-window",
    "floating-window-size", "floating-window-untouchable", "floating-window-transparency",
    "floating-window-svg", "keep-screen-on", "keep-awake-during-outgoing-sessions",
    "disable-group-panel", "disable-discovery-panel", "pre-elevate-service",
    "allow-remote-cm-modification", "allow-sync-clipboard-between-sessions",
    "enable-check-update", "printer-incomming-job-action", "allow-printer-auto-print",
    "printer-selected-name", "allow-auto-record-outgoing", "hide-recording-button",
    "video-save-directory", "enable-tcp-punch", "enable-udp-punch", "enable-ipv6-punch",
    "enable-port-forward-mux", "enable-webrtc", "relay-fallback-delay", "touch-mode",
    "show-virtual-mouse", "show-virtual-joystick", "http-requests-through-core",
    "allow-ask-for-note"};

constexpr std::array<std::string_view, 62> KEYS_SETTINGS = {
    "access-mode", "enable-keyboard", "enable-clipboard", "enable-file-transfer",
    "enable-camera", "enable-terminal", "enable-remote-printer", "enable-audio",
    "enable-tunnel", "enable-remote-restart", "enable-record-session", "enable-block-input",
    "enable-privacy-mode", "allow-scope-violation-close", "allow-scope-violation-alarm",
    "allow-remote-config-modification", "allow-numeric-one-time-password",
    "enable-lan-discovery", "direct-server", "direct-access-port", "whitelist", "id-whitelist",
    "allow-auto-disconnect", "auto-disconnect-timeout", "allow-only-conn-window-open",
    "allow-auto-record-incoming", "windows-service-video-save-directory", "enable-abr",
    "allow-remove-wallpaper", "allow-always-software-render", "enable-hwcodec", "approve-mode",
    "verification-method", "temporary-password-length", "proxy-url", "proxy-username",
    "proxy-password", "custom-rendezvous-server", "api-server", "key", "allow-websocket",
    "websocket-port", "preset-address-book-name", "preset-address-book-tag",
    "preset-address-book-alias", "preset-address-book-password", "preset-address-book-note",
    "preset-device-username", "preset-device-name", "preset-note", "enable-directx-capture",
    "enable-android-software-encoding-half-scale", "enable-trusted-devices",
    "trusted-device-expiration-days", "relay-server", "ice-servers", "disable-udp",
    "allow-insecure-tls-fallback", "keep-awake-during-incoming-sessions", "allow-auto-update",
    "allow-kcp-congestion-control", "allow-webrtc-congestion-control"};

// These keys have one map for both sections, not a default and an override map as the other three
// tables have.
constexpr std::array<std::string_view, 36> KEYS_BUILTIN_SETTINGS = {
    "display-name", "avatar", "preset-device-group-name", "preset-user-name",
    "preset-strategy-name", "remove-preset-password-warning", "hide-general-settings",
    "hide-security-settings", "hide-network-settings", "hide-server-settings",
    "hide-proxy-settings", "hide-remote-printer-settings", "hide-websocket-settings",
    "hide-stop-service", "hide-username-on-card", "hide-help-cards", "default-connect-password",
    "hide-tray", "one-way-clipboard-redirection", "allow-logon-screen-password",
    "allow-deep-link-password", "allow-deep-link-server-settings", "one-way-file-transfer",
    "allow-https-21114", "allow-hostname-as-id", "register-device", "hide-powered-by-me",
    "main-window-always-on-top", "file-transfer-max-files", "disable-change-permanent-password",
    "disable-change-id", "disable-unlock-pin", "use-raw-tcp-for-api",
    "enable-perm-change-in-accept-window", "hide-elevate-button-in-accept-window",
    "allow-command-line-settings-when-settings-disabled"};

using Index = std::unordered_map<std::string, std::string>;

std::string replace_char(std::string_view s, char from, char to) {
  std::string out(s);
  for (char& c : out)
    if (c == from) c = to;
  return out;
}

// Maps the dashed form of each row to the row itself, so "view_only" is found under "view-only".
// Should two rows differ only in "_" and "-", emplace keeps the first.
template <std::size_t N>
Index make_index(const std::array<std::string_view, N>& rows) {
  Index index;
  for (auto row : rows) index.emplace(replace_char(row, '_', '-'), std::string(row));
  return index;
}

// The four fields share one type, so an initializer in the wrong order would compile and send keys
// to the wrong maps.
struct Indexes {
  Index display, local, settings, builtin;
};

// The members of an object, the last of duplicate names winning, in byte order.
std::map<std::string, ValueRef> members_of(ValueRef object) {
  std::map<std::string, ValueRef> out;
  for (const auto& m : object.members()) out.insert_or_assign(std::string(m.key), m.value);
  return out;
}

// Routes one section into the default maps or the override maps. The built-in map is the same for
// both, so for its keys the later call wins. Existing entries that the section doesn't name are
// left alone.
void apply_settings_map(ValueRef value, const Indexes& idx, bool is_override) {
  auto& display = is_override ? config::OVERWRITE_DISPLAY_SETTINGS() : config::DEFAULT_DISPLAY_SETTINGS();
  auto& local = is_override ? config::OVERWRITE_LOCAL_SETTINGS() : config::DEFAULT_LOCAL_SETTINGS();
  auto& settings = is_override ? config::OVERWRITE_SETTINGS() : config::DEFAULT_SETTINGS();
  // The write calls are nested so that all four maps are open while the keys are routed, since an
  // unknown key has to reach each of them. Keep the order display, local, settings, built-in the
  // same wherever these maps are opened together.
  display.write([&](SettingsMap& d) {
    local.write([&](SettingsMap& l) {
      settings.write([&](SettingsMap& s) {
        config::BUILTIN_SETTINGS().write([&](SettingsMap& b) {
          // A section that is not an object, or is empty, changes nothing and is not logged.
          if (!value.is_object() || value.size() == 0) return;
          // The order matters: the search stops at the first table that knows the key.
          const std::pair<const Index*, SettingsMap*> routes[] = {
              {&idx.display, &d}, {&idx.local, &l}, {&idx.settings, &s}, {&idx.builtin, &b}};
          for (const auto& [key, v] : members_of(value)) {
            // Numbers, booleans and nested values are skipped, not converted to text.
            if (!v.is_string()) continue;
            const std::string text(v.string());
            bool routed = false;
            for (const auto& [index, map] : routes) {
              // The key is looked up exactly as written. "view_only" is therefore not found,
              // because the index holds "view-only", and it is handled as an unknown key below.
              if (auto it = index->find(key); it != index->end()) {
                (*map)[it->second] = text;
                routed = true;
                break;
              }
            }
            if (routed) continue;
            // A key no table knows goes everywhere, under both spellings.
            const std::string dashes = replace_char(key, '_', '-');
            const std::string underscores = replace_char(dashes, '-', '_');
            for (const auto& route : routes) {
              (*route.second)[underscores] = text;
              (*route.second)[dashes] = text;
            }
          }
        });
      });
    });
  });
}

// The code points with the Unicode White_Space property. The zero-width space U+200B and the byte
// order mark U+FEFF are not among them and so are not trimmed.
bool is_unicode_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The scalar value that starts at s[i] (valid UTF-8), and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) noexcept {
  // There is no bounds check, so the text must be valid UTF-8 and i must stand on a lead byte. The
  // lead byte's range gives the length, and each following byte adds six bits: E2 80 83 gives
  // 0x2000 | 0 | 3, which is U+2003 with length 3.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  if (c < 0xE0) return {((c & 0x1Fu) << 6) | (b(1) & 0x3Fu), 2};
  if (c < 0xF0) return {((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu), 3};
  return {((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu), 4};
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) noexcept {
  // decode_at could read past the end of malformed text, so such text is returned untouched.
  if (!qmz_common::is_valid_utf8(text)) return text;
  std::size_t start = 0;
  while (start < text.size()) {
    auto [c, n] = decode_at(text, start);
    if (!is_unicode_space(c)) break;
    start += n;
  }
  std::size_t end = text.size();
  // If the text is all white space, start has already reached the end and the result is an empty
  // view.
  while (end > start) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last character, as
    // decode_at needs. For a final C2 A0 it goes from A0 to C2.
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    if (!is_unicode_space(decode_at(text, begin).first)) break;
    end = begin;
  }
  // The result is a view into the caller's text and lives no longer than that text.
  return text.substr(start, end - start);
}

std::optional<std::filesystem::path> custom_client_path(const std::filesystem::path& exe) {
  // A bare file name such as "service" has no folder to start from. The ".." below is kept in the
  // path and not resolved here.
  if (!exe.has_parent_path()) return std::nullopt;
  return exe.parent_path() / "../Resources" / "custom.txt";
}

void load_custom_client_config() {
  auto exe = port::current_executable();
  // An unknown executable path is passed over without a log entry, just like a missing file.
  if (!exe) return;
  if (auto path = custom_client_path(*exe)) apply_custom_client_file(*path);
}

void apply_custom_client_file(const std::filesystem::path& path,
                              std::optional<std::string_view> public_key_b64) {
  // Through a descriptor that neither blocks on a FIFO nor follows a link; a folder or
  // any other non-file in the place is a read failure, never an exception or a stall.
  auto text = port::read_regular_file(path.string());
  // Having no such file is a normal case and stays silent; other read errors are logged below.
  if (!text && text.error().kind() == qmz_common::ErrorKind::NotFound) return;
  if (!text || !qmz_common::is_valid_utf8(*text)) {
    LOG_ERROR(kLog, "Failed to read custom client config");
    return;
  }
  apply_custom_client_config(trim_unicode_whitespace(*text), public_key_b64);
}

// Each check returns before the first write to a setting, so refused text changes nothing. Once
// the JSON object is accepted, a bad app name or a value of the wrong type costs only that member.
void apply_custom_client_config(std::string_view text, std::optional<std::string_view> public_key_b64) {
  auto signed_message = qmz_common::base64_decode(text);
  if (!signed_message) {
    LOG_ERROR(kLog, "Failed to decode custom client config");
    return;
  }
  auto key = qmz_common::base64_decode(public_key_b64.value_or(build_settings::kCustomClientKey));
  // crypto_sign_open takes the key as a bare pointer and reads a fixed number of bytes, so the
  // length has to be checked here.
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) {
    LOG_ERROR(kLog, "Failed to parse public key of custom client");
    return;
  }
  qmz_common::ensure_sodium();
  // The opened message is shorter than the signed one by crypto_sign_BYTES, so this buffer is
  // large enough for it.
  std::string message(signed_message->size(), '\0');
  unsigned long long message_len = 0;
  if (signed_message->size() < crypto_sign_BYTES ||
      crypto_sign_open(reinterpret_cast<unsigned char*>(message.data()), &message_len,
                       signed_message->data(), signed_message->size(), key->data()) != 0) {
    LOG_ERROR(kLog, "Failed to dec custom client config");
    return;
  }
  // Cuts off the zero bytes left over from the larger buffer, which would otherwise follow the
  // JSON text into the parser.
  message.resize(message_len);
  auto doc = qmz_common::json::Document::parse(message, 128);
  if (!doc || !doc->root().is_object()) {
    LOG_ERROR(kLog, "Failed to parse custom client config");
    return;
  }
  auto members = members_of(doc->root());

  if (auto it = members.find("app-name"); it != members.end()) {
    if (it->second.is_string()) {
      const std::string name(it->second.string());
      if (auto valid = config::validate_app_name(name); valid)
        config::APP_NAME().set(name);
      else
        LOG_ERROR(kLog, "Ignoring app-name of custom client config: {}", valid.error());
    }
    // Removed even when the name was refused or not a string, so that it can't land in
    // HARD_SETTINGS below.
    members.erase(it);
  }
  const Indexes indexes{make_index(KEYS_DISPLAY_SETTINGS), make_index(KEYS_LOCAL_SETTINGS),
                        make_index(KEYS_SETTINGS), make_index(KEYS_BUILTIN_SETTINGS)};
  // Runs before the overrides because both sections write built-in keys to one map:
  // "register-device" given as "N" here and "Y" there ends as "Y".
  if (auto it = members.find("default-settings"); it != members.end()) {
    apply_settings_map(it->second, indexes, false);
    members.erase(it);
  }
  if (auto it = members.find("override-settings"); it != members.end()) {
    apply_settings_map(it->second, indexes, true);
    members.erase(it);
  }
  // The string members still left are stored under their names as written, without the spelling
  // tables.
  for (const auto& [name, value] : members) {
    if (!value.is_string()) continue;
    const std::string text_value(value.string());
    config::HARD_SETTINGS().write([&](SettingsMap& m) { m[name] = text_value; });
  }
}

}  // namespace libvantorel::common
