#include "src/trusted_devices/policy/grant_policy.h"

#include <chrono>
#include <functional>

#include "libs/qmz_common/src/config/options.h"
#include "libs/qmz_common/src/config/password.h"
#include "libs/qmz_common/src/log/log_throttle.h"
#include "src/trusted_devices/config/config.h"

namespace libvantorel::trusted_devices {

namespace {

namespace config = qmz_common::config;

constexpr std::string_view kLog = "libvantorel::trusted_devices::policy";

// With something stored the scope must read cleanly; nothing is changed. The lock is
// released before the scope is read.
Result<> settings_check() {
  Result<bool> stored = []() -> Result<bool> {
    auto guard = lock_trusted_device_storage();
    if (!guard) return std::unexpected(guard.error());
    return grants_stored();
  }();
  if (!stored) return std::unexpected(stored.error());
  if (*stored) {
    if (auto scope = read_authentication_scope(); !scope) return std::unexpected(scope.error());
  }
  return {};
}

// The revocation is stored before `change`, the re-binding to the scope then in force
// after it. An error stops there: before the change, nothing is applied; after it, the
// grants stay revoked without a scope.
template <class Change>
auto revoke_and_rebind(Change& change) -> decltype(change()) {
  Grants grants = fresh_grants();
  if (auto r = reset_grants(grants, std::nullopt); !r) return std::unexpected(r.error());
  if (auto r = store_grants(grants); !r) return std::unexpected(r.error());
  auto applied = change();
  if (!applied) return applied;
  auto scope = read_authentication_scope();
  if (!scope) return std::unexpected(scope.error());
  if (auto r = reset_grants(grants, scope->scope); !r) return std::unexpected(r.error());
  if (auto r = store_grants(grants); !r) return std::unexpected(r.error());
  return applied;
}

Result<> always_admissible() { return {}; }

// A change of a setting the scope depends on, under the lock. `admissible` runs first,
// under the lock: a change it refuses revokes nothing.
template <class Change, class Admissible = Result<> (*)()>
auto security_change(Change change, Admissible admissible = always_admissible)
    -> decltype(change()) {
  auto guard = lock_trusted_device_storage();
  if (!guard) return std::unexpected(guard.error());
  if (auto ok = admissible(); !ok) return std::unexpected(ok.error());
  auto stored = grants_stored();
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return change();
  return revoke_and_rebind(change);
}

// Only the period changes: the stored grants bound to the current scope are capped to
// it before the options are applied; grants bound elsewhere are left as they are.
Result<> cap_to_period(std::uint32_t days, const std::function<Result<>()>& apply) {
  static qmz_common::LogThrottle out_of_sync{std::chrono::seconds(30)};
  auto guard = lock_trusted_device_storage();
  if (!guard) return std::unexpected(guard.error());
  auto stored = grants_stored();
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return apply();
  const std::int64_t now = now_ms();
  auto scope = read_authentication_scope();
  if (!scope) return std::unexpected(scope.error());
  auto grants = read_stored_grants();
  if (!grants) return std::unexpected(grants.error());
  if (!grants->scope || !same_bytes(*grants->scope, scope->scope)) {
    LOG_THROTTLED(out_of_sync, qmz_common::log::Level::Warn, kLog,
                  "Trusted-device grants remain out of sync; applying options without changing "
                  "those grants");
    return apply();
  }
  apply_expiration_period(*grants, days, now);
  if (auto r = store_grants(*grants); !r) return std::unexpected(r.error());
  return apply();
}

}  // namespace

qmz_common::Task<Result<>> apply_options_with_trusted_device_policy(OptionView options) {
  const bool changed =
      trusted_device_options_changed(config::get_options(), effective_options_with(options));
  // A named task: a capturing lambda must not be a temporary inside co_await.
  auto work = [options = std::move(options), changed] {
    return run_trusted_device_policy(options, changed);
  };
  co_return co_await qmz_common::run_blocking(std::move(work));
}

Result<> run_trusted_device_policy(const OptionView& options, bool check_settings) {
  if (check_settings) {
    if (auto r = settings_check(); !r) return r;
  }
  const OptionView current = config::get_options();
  const OptionView next = effective_options_with(options);
  // A stored map that cannot be saved is an error, not a change.
  const std::function<Result<>()> apply = [&] { return config::set_options(options); };
  if (trusted_device_options_changed(current, next)) return security_change(apply);
  const std::uint32_t days = trusted_device_expiration_days(next);
  if (trusted_device_expiration_days(current) == days) return apply();
  return cap_to_period(days, apply);
}

Result<bool> change_permanent_password_with_grants(std::string_view password, bool check_settings) {
  if (check_settings) {
    if (auto r = settings_check(); !r) return std::unexpected(r.error());
  }
  if (!config::permanent_password_update_needed(password))
    return config::set_permanent_password(password);
  return security_change([&]() -> Result<bool> { return config::set_permanent_password(password); });
}

Result<> change_salt_with_grants(std::string salt, bool check_settings) {
  if (check_settings) {
    if (auto r = settings_check(); !r) return r;
  }
  if (salt == config::get_permanent_password_storage_and_salt().second) {
    (void)config::set_salt(salt);
    return {};
  }
  // set_salt keeps the salt that hash storage depends on: such a change does not happen,
  // so nothing may be revoked for it and the peer is told.
  static constexpr std::string_view kRefused = "Refusing to set salt because permanent password is hashed";
  return security_change(
      [&]() -> Result<> {
        if (!config::set_salt(salt)) return qmz_common::fail(std::string(kRefused));
        return {};
      },
      [&]() -> Result<> {
        if (!config::salt_change_allowed(salt)) return qmz_common::fail(std::string(kRefused));
        return {};
      });
}

}  // namespace libvantorel::trusted_devices
