/*
 * Computes the scope that grants are bound to and decides which option changes affect it.
 * Defaults, stored options and forced settings are merged into one view, from which the security
 * options and the period are taken. read_authentication_scope does this twice, for memory and for
 * the files, and returns a scope only when both agree. It takes no storage lock itself, so callers
 * that act on the result hold that lock.
 */
#include "src/trusted_devices/policy/policy.h"

#include <sodium.h>

#include <tuple>

#include "libs/qmz_common/src/config/app_name.h"
#include "libs/qmz_common/src/config/config.h"
#include "libs/qmz_common/src/config/config2.h"
#include "libs/qmz_common/src/config/options.h"
#include "libs/qmz_common/src/config/password.h"
#include "libs/qmz_common/src/config/paths.h"
#include "libs/qmz_common/src/config/toml_file.h"
#include "libs/qmz_common/src/log/log_throttle.h"

namespace libvantorel::trusted_devices {

namespace {

namespace config = qmz_common::config;

constexpr std::string_view kLog = "libvantorel::trusted_devices::policy";
constexpr std::uint32_t kDefaultDays = 90;

// Keeps an absent key apart from an empty value, a difference trusted_device_options_changed
// relies on.
std::optional<std::string> value_of(const OptionView& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end()) return std::nullopt;
  return it->second;
}

// Two fixed texts: content that does not parse or cannot be read as expected gives kReadError,
// other load failures give kOpenError.
constexpr std::string_view kOpenError = "Open trusted-device authentication settings";
constexpr std::string_view kReadError = "Read trusted-device authentication settings";

// A configuration file for the cross-check: missing reads as an empty table.
Result<toml::table> settings_file(std::string_view suffix) {
  auto table = config::load_toml_table(config::config_file_path(suffix));
  if (table) return std::move(*table);
  if (table.error().is_not_found()) return toml::table{};
  if (table.error().kind() == config::ConfigFileErrorKind::Parse)
    return qmz_common::fail(std::string(kReadError));
  return qmz_common::fail(std::string(kOpenError));
}

}  // namespace

// `stored_form` is false for memory and true for the files, and is passed on to the verifier. Both
// forms of one password must yield the same verifier, or the cross-check would fail.
AuthScope compute_authentication_scope(const PasswordRecord& password, const OptionView& options,
                                       bool stored_form) {
  AuthScope s;
  if (auto v = config::permanent_password_verifier(password.password, password.salt, stored_form)) {
    Bytes32 hash{};
    std::copy(v->verifier.begin(), v->verifier.end(), hash.begin());
    s.password_hash = hash;
    s.salt = v->salt;
  } else {
    s.salt = password.salt;
  }
  s.two_factor = value_of(options, "2fa").value_or("");
  // Just an exact "N" turns the feature off; an absent key, "n" or an empty value leaves it on.
  s.enabled = value_of(options, "enable-trusted-devices") != std::optional<std::string>("N");
  s.expiration_days = trusted_device_expiration_days(options);
  // The field order and JSON form are part of the digest: changing either gives new scopes and
  // unbinds stored grants. The period is left out on purpose, so that changing it can cap grants
  // instead of invalidating them.
  const std::string text = json::to_json(std::tuple<std::optional<Bytes32>, std::string, std::string, bool>{
      s.password_hash, s.salt, s.two_factor, s.enabled});
  crypto_hash_sha256(s.scope.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return s;
}

OptionView effective_options_with(const OptionView& stored) {
  OptionView view;
  config::DEFAULT_SETTINGS().read([&](const auto& m) { view.insert(m.begin(), m.end()); });
  for (const auto& [k, v] : stored) view.insert_or_assign(k, v);
  // Applied last, so a stored value for a forced key has no effect on the view, and changing it
  // there does not count as a change.
  config::OVERWRITE_SETTINGS().read([&](const auto& m) {
    for (const auto& [k, v] : m) view.insert_or_assign(k, v);
  });
  return view;
}

// Stricter than the digest: an absent "2fa" and an empty one differ here, although both enter the
// scope as an empty string.
bool trusted_device_options_changed(const OptionView& a, const OptionView& b) {
  for (const char* key : {"2fa", "enable-trusted-devices"})
    if (value_of(a, key) != value_of(b, key)) return true;
  return false;
}

std::uint32_t trusted_device_expiration_days(const OptionView& options) {
  static qmz_common::LogThrottle invalid{std::chrono::seconds(30)};
  const auto value = value_of(options, "trusted-device-expiration-days");
  if (!value || value->empty()) return kDefaultDays;
  // Compares text, not numbers, so "07" or "7 " is invalid and gives 90 days.
  for (std::uint32_t days : {0u, 1u, 7u, 30u, 90u})
    if (*value == std::to_string(days)) return days;
  LOG_THROTTLED(invalid, qmz_common::log::Level::Warn, kLog,
                "Invalid trusted-device expiration period; using the default of {} days", kDefaultDays);
  return kDefaultDays;
}

Result<AuthScope> read_authentication_scope() {
  const config::Config memory = config::get_config();
  // Only these options enter the scope: the rest of a possibly large map is not copied.
  OptionView memory_options;
  config::CONFIG2().read([&](const config::Config2& c) {
    // An option added to the scope must also be in kCrossCheckedOptions, or the memory side would
    // see it as absent.
    for (std::string_view key : config::kCrossCheckedOptions)
      if (auto it = c.options.find(std::string(key)); it != c.options.end()) memory_options.insert(*it);
  });
  const AuthScope from_memory = compute_authentication_scope(
      PasswordRecord{memory.password, memory.salt}, effective_options_with(memory_options), false);

  auto file_options = config::load_cross_checked_file_options();
  if (!file_options) {
    if (file_options.error().kind() == config::ConfigFileErrorKind::Parse)
      return qmz_common::fail(std::string(kReadError));
    return qmz_common::fail(std::string(kOpenError));
  }
  auto config_file = settings_file("");
  if (!config_file) return std::unexpected(config_file.error());
  PasswordRecord file_password;
  if (!config::read_string(*config_file, "password", file_password.password) ||
      !config::read_string(*config_file, "salt", file_password.salt))
    return qmz_common::fail(std::string(kReadError));

  // The file options get the same defaults and forced settings as memory, so a difference can come
  // only from the stored values.
  const AuthScope from_files =
      compute_authentication_scope(file_password, effective_options_with(*file_options), true);
  // The period needs its own comparison because the digest omits it: 7 days in memory and 30 in
  // the file would give equal digests.
  if (!same_bytes(from_memory.scope, from_files.scope) ||
      from_memory.expiration_days != from_files.expiration_days)
    return qmz_common::fail(
        "Trusted-device authentication settings are out of sync; reconnect after configuration sync");
  return from_memory;
}

}  // namespace libvantorel::trusted_devices
