/*
 * Checks how changes to options, password and salt treat stored trusted-device grants, through the
 * public entry points and against real configuration files. The helpers at the top compute the
 * settings-check flag from current configuration, as a caller would, and then run the policy. The
 * Policy fixture supplies grants bound to the current scope, and tests compare the stored grants
 * before and after a change. A parameterized table covers which changes revoke; the remaining
 * tests cover capping, memory and files that disagree, refusals, locking and concurrent syncs.
 */
#include "src/trusted_devices/policy/grant_policy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "libs/qmz_common/src/config/config.h"
#include "libs/qmz_common/src/config/options.h"
#include "libs/qmz_common/src/config/password.h"
#include "src/trusted_devices/config/config.h"
#include "src/trusted_devices/storage/storage_test_support.h"

namespace libvantorel::trusted_devices {
namespace {

namespace config = qmz_common::config;
using testing::filled;
using testing::record;

// Must match the text read_authentication_scope fails with, character for character, since the
// tests compare whole messages.
constexpr const char* kOutOfSync =
    "Trusted-device authentication settings are out of sync; reconnect after configuration sync";
constexpr const char* kPeriod = "trusted-device-expiration-days";

// An Options message: the stored map with `changes` over it (an empty value removes
// the key), and the flag its asynchronous caller computes.
Result<> apply_options(const OptionView& changes) {
  // Starts from the stored map because the policy replaces the whole map: passing the changes
  // alone would drop other options, and a missing "2fa" would itself count as a change.
  OptionView map = config::CONFIG2().get().options;
  for (const auto& [k, v] : changes) {
    if (v.empty()) map.erase(k);
    else map.insert_or_assign(k, v);
  }
  const bool flag = trusted_device_options_changed(config::get_options(), effective_options_with(map));
  return run_trusted_device_policy(map, flag);
}

// A "permanent-password" or "salt" write, with the flag its caller computes.
Result<> change_password(const std::string& password) {
  auto r = change_permanent_password_with_grants(password,
                                                 config::permanent_password_update_needed(password));
  if (!r) return std::unexpected(r.error());
  // A false value is a success that changed nothing, so it is caught here before the result is
  // narrowed to Result<>.
  EXPECT_TRUE(*r);
  return {};
}
Result<> change_salt(const std::string& salt) {
  return change_salt_with_grants(salt, salt != config::get_permanent_password_storage_and_salt().second);
}

// Dereferences without a check, so memory and files must agree when this is called.
Bytes32 current_scope() { return read_authentication_scope()->scope; }

class Policy : public testing::GrantsTest {
 protected:
  // One grant without a deadline (expiry 0) and one expiring in 60 days, so both kinds are present
  // when a change revokes or spares them.
  Grants two_grants() {
    const std::int64_t now = now_ms();
    return store_bound({record(now - 2 * kDayMs, 0, false, 1), record(now - kDayMs, now + 60 * kDayMs, false, 2)});
  }
};

// One row of the table. `before` prepares settings ahead of the grants, so that the grants are
// bound to the prepared state and `change` is the sole difference.
struct Trigger {
  const char* name;
  std::function<void()> before;
  std::function<Result<>()> change;
  bool revokes;
  bool new_digest;  // the change moves the scope digest
};

class Triggers : public Policy, public ::testing::WithParamInterface<Trigger> {};

// A revoking change must leave an empty set with a new generation, bound to the scope in force
// afterwards. The digest is judged separately: "enable-trusted-devices" going from absent to "n"
// revokes, yet the scope stays equal because just an exact "N" turns the feature off.
TEST_P(Triggers, RevokeAndRebindOrLeaveTheGrantsAlone) {
  const Trigger& t = GetParam();
  t.before();
  const Grants before = two_grants();
  ASSERT_TRUE(t.change()) << t.name;
  const Grants after = read_back();
  if (!t.revokes) {
    // Compares the whole set, so a rewrite with the same records but a new generation would fail
    // too.
    EXPECT_EQ(after, before);
    return;
  }
  EXPECT_TRUE(after.records.empty());
  EXPECT_NE(after.generation, before.generation);
  ASSERT_TRUE(after.scope);
  EXPECT_EQ(*after.scope, current_scope());
  EXPECT_EQ(*after.scope != *before.scope, t.new_digest);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, Triggers,
    ::testing::Values(
        Trigger{"2fa set", [] {}, [] { return apply_options({{"2fa", "on"}}); }, true, true},
        Trigger{"2fa changed", [] { ASSERT_TRUE(config::set_option("2fa", "a")); },
                [] { return apply_options({{"2fa", "b"}}); }, true, true},
        Trigger{"2fa removed", [] { ASSERT_TRUE(config::set_option("2fa", "a")); },
                [] { return apply_options({{"2fa", ""}}); }, true, true},
        Trigger{"trusted devices off", [] {},
                [] { return apply_options({{"enable-trusted-devices", "N"}}); }, true, true},
        // Present now where it was absent: a change, although trusted devices stay on.
        Trigger{"trusted devices lower-case n", [] {},
                [] { return apply_options({{"enable-trusted-devices", "n"}}); }, true, false},
        Trigger{"password set", [] {}, [] { return change_password("pw"); }, true, true},
        Trigger{"password changed", [] { ASSERT_TRUE(config::set_permanent_password("old")); },
                [] { return change_password("new"); }, true, true},
        Trigger{"salt changed", [] { (void)config::get_salt(); },
                [] { return change_salt("another salt"); }, true, true},
        Trigger{"unrelated option", [] {},
                [] { return apply_options({{"allow-auto-update", "Y"}}); }, false, false},
        Trigger{"same 2fa beside another option", [] { ASSERT_TRUE(config::set_option("2fa", "a")); },
                [] { return apply_options({{"2fa", "a"}, {"other", "x"}}); }, false, false},
        Trigger{"same salt", [] { (void)config::get_salt(); },
                [] { return change_salt(config::get_salt()); }, false, false},
        Trigger{"empty password, nothing stored", [] {}, [] { return change_password(""); },
                false, false}),
    [](const auto& info) {
      std::string name = info.param.name;
      // GoogleTest accepts only letters, digits and underscores in parameter names, so "2fa set"
      // becomes "2fa_set". Row names must stay distinct after this replacement.
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

TEST_F(Policy, TheOptionsAreSavedBetweenRevocationAndRebinding) {
  two_grants();
  ASSERT_TRUE(apply_options({{"2fa", "on"}}));
  EXPECT_EQ(config::get_option("2fa"), "on");
  // Looks at the file as well as memory, because rebinding reads both and fails when they differ.
  EXPECT_NE(read_file(config::config_file_path("2")).find("2fa = \"on\""), std::string::npos);
  EXPECT_EQ(read_authentication_scope()->two_factor, "on");
}

TEST_F(Policy, NothingStoredAppliesTheChangeAndStoresNothing) {
  ASSERT_TRUE(apply_options({{"2fa", "on"}}));
  ASSERT_TRUE(change_password("pw"));
  EXPECT_EQ(config::get_option("2fa"), "on");
  // With no grants stored, security_change calls the change directly; going through
  // revoke_and_rebind would write an empty but bound set here.
  EXPECT_EQ(stored(), (std::pair<std::string, std::string>{"", ""}));
}

// Expiries of none, 3 days and 30 days meet a new period of 7 days: the first and last come down
// to the cap, while the middle one stays because it is already earlier. A cap may shorten a grant
// but not extend it.
TEST_F(Policy, OnlyThePeriodChangesCapsTheGrants) {
  ASSERT_TRUE(config::set_option(kPeriod, "90"));
  const std::int64_t now = now_ms();
  store_bound({record(now - 3 * kDayMs, 0, false, 1), record(now - 2 * kDayMs, now + 3 * kDayMs, false, 2),
               record(now - kDayMs, now + 30 * kDayMs, false, 3)});
  // The policy takes its own clock reading between t0 and t1, so the cap can be checked only as a
  // range. 7 days are 7 * 86,400,000 = 604,800,000 ms, counted from the moment of the change and
  // not from the age of the grant.
  const std::int64_t t0 = now_ms();
  ASSERT_TRUE(apply_options({{kPeriod, "7"}}));
  const std::int64_t t1 = now_ms();
  EXPECT_EQ(config::get_option(kPeriod), "7");
  const Grants g = read_back();
  ASSERT_EQ(g.records.size(), 3u);
  const std::int64_t cap = *g.records[0].info.expires_at;
  EXPECT_GE(cap, t0 + 604'800'000);
  EXPECT_LE(cap, t1 + 604'800'000);
  EXPECT_EQ(g.records[1].info.expires_at, now + 3 * kDayMs);  // already earlier
  EXPECT_EQ(g.records[2].info.expires_at, cap);

  // A period of 0 means no deadline, so the caps set just before are lifted again.
  ASSERT_TRUE(apply_options({{kPeriod, "0"}}));
  for (const Record& r : read_back().records) EXPECT_EQ(r.info.expires_at, 0);
}

TEST_F(Policy, PeriodChangeLeavesGrantsBoundElsewhere) {
  Grants other;
  // A made-up scope that differs from the current one, so cap_to_period takes its warning branch:
  // the option is applied and the record keeps expiry 0 despite the 7-day period.
  ASSERT_TRUE(reset_grants(other, filled(0xEE)));
  other.records = {record(1, 0)};
  ASSERT_TRUE(store_grants(other));
  ASSERT_TRUE(apply_options({{kPeriod, "7"}}));
  EXPECT_EQ(config::get_option(kPeriod), "7");
  EXPECT_EQ(read_back(), other);
  EXPECT_EQ(sink_->count("WARN libvantorel::trusted_devices::policy Trusted-device grants remain out of "
                         "sync; applying options without changing those grants"),
            1u);
}

// Memory and files disagree on "2fa" while grants are stored.
class OutOfSync : public Policy {
 protected:
  // The order matters: the grants are stored while memory and file still agree, and the snapshot
  // is taken after the file edit so that later comparisons show just what the policy did.
  void SetUp() override {
    Policy::SetUp();
    ASSERT_TRUE(config::set_option("2fa", "on"));
    two_grants();
    edit_file("2", "2fa = \"on\"", "2fa = \"no\"");
    before_ = stored();
  }
  void expect_unchanged() {
    EXPECT_EQ(stored(), before_);
    EXPECT_EQ(config::get_option("2fa"), "on");
    EXPECT_EQ(config::get_option(kPeriod), "");
  }
  std::pair<std::string, std::string> before_;
};

// The two option changes fail at different points. For "2fa" the flag is set and settings_check
// refuses; for the period the flag is false, and cap_to_period fails when it reads the scope under
// the lock, before storing grants or applying options.
TEST_F(OutOfSync, SecurityChangesAreRefusedAndNothingChanges) {
  for (const OptionView& changes : {OptionView{{"2fa", "off"}}, OptionView{{kPeriod, "7"}}}) {
    auto r = apply_options(changes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kOutOfSync);
    expect_unchanged();
  }
  // Both changes run while the list is built, before either result is examined.
  for (const auto& r : {change_password("pw"), change_salt("another salt")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kOutOfSync);
  }
  expect_unchanged();
  EXPECT_EQ(config::get_permanent_password_storage_and_salt().first, "");
}

// The Options branch's entry point: the settings check decided on the caller's
// thread, the policy run on the blocking pool.
TEST_F(OutOfSync, TheAsynchronousEntryPointChecksAndRunsThePolicy) {
  // Passes a complete map, as this entry point takes the new stored map and not a set of changes.
  OptionView map = config::CONFIG2().get().options;
  map["2fa"] = "off";
  auto refused = qmz_common::block_on(apply_options_with_trusted_device_policy(map));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kOutOfSync);
  expect_unchanged();

  // An unrelated option needs no check and is applied.
  map = config::CONFIG2().get().options;
  map["allow-auto-update"] = "Y";
  // Succeeds although memory and file still disagree on "2fa": neither the security options nor
  // the period change, so the scope is not read.
  EXPECT_TRUE(qmz_common::block_on(apply_options_with_trusted_device_policy(map)));
  EXPECT_EQ(config::get_option("allow-auto-update"), "Y");
  EXPECT_EQ(stored(), before_);
}

TEST_F(Policy, ScopeUnreadableAfterTheChangeLeavesTheGrantsRevokedWithoutScope) {
  (void)config::get_salt();
  two_grants();
  // The Config file's salt, changed behind our back after the settings check passed:
  // only the read after the change notices.
  const std::string salt = config::get_salt();
  edit_file("", salt, "changed elsewhere");
  // The false flag skips settings_check, which would have refused at once. The revocation is
  // therefore stored, then the option, and the second scope read fails.
  auto r = run_trusted_device_policy({{"2fa", "on"}}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kOutOfSync);
  // An error from this path does not mean that nothing happened: the option is in force, and the
  // grants stay empty and unbound.
  EXPECT_EQ(config::get_option("2fa"), "on");
  const Grants g = read_back();
  EXPECT_FALSE(g.scope);
  EXPECT_TRUE(g.records.empty());
}

TEST_F(Policy, ASaltThatHashStorageDependsOnIsRefusedBeforeAnythingIsRevoked) {
  ASSERT_TRUE(config::set_permanent_password("pw"));
  const std::string salt = config::get_salt();
  // The pass without grants shows that the salt is refused even when there is nothing to revoke,
  // since `admissible` runs before grants_stored.
  for (bool with_grants : {false, true}) {
    SCOPED_TRACE(with_grants);
    if (with_grants) two_grants();
    const auto before = stored();
    auto r = change_salt("another salt");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Refusing to set salt because permanent password is hashed");
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(config::get_salt(), salt);
  }
}

TEST_F(Policy, ChangesThatCannotTouchGrantsTakeNoLock) {
  two_grants();
  const std::string salt = config::get_salt();
  auto held = lock_trusted_device_storage();
  ASSERT_TRUE(held);
  // Runs on another thread while this one holds the lock, so a call that tried to take it would
  // block and show up as a timeout.
  auto unlocked = std::async(std::launch::async, [&] {
    EXPECT_TRUE(apply_options({{"allow-auto-update", "Y"}}));
    EXPECT_TRUE(change_salt_with_grants(salt, false));
    EXPECT_EQ(change_permanent_password_with_grants("", false), true);
  });
  EXPECT_EQ(unlocked.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // A real change waits for the lock.
  auto locked = std::async(std::launch::async, [&] { return apply_options({{"2fa", "on"}}); });
  // Still waiting after 200 ms shows that the change wants the lock. Moving the guard into a short
  // block then releases it; without that, locked.get() would not return.
  EXPECT_EQ(locked.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  { auto release = std::move(*held); }
  EXPECT_TRUE(locked.get());
  EXPECT_EQ(config::get_option("allow-auto-update"), "Y");
}

// Depends on permanent_password_update_needed being false while changes are disabled: otherwise
// security_change would revoke the grants before set_permanent_password reports false.
TEST_F(Policy, PasswordChangeDisabledReturnsFalseAndRevokesNothing) {
  put(config::BUILTIN_SETTINGS, "disable-change-permanent-password", "Y");
  const Grants before = two_grants();
  auto r = change_permanent_password_with_grants("pw", config::permanent_password_update_needed("pw"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(read_back(), before);
}

TEST_F(Policy, PoisonedLock) {
  two_grants();
  try {
    // The exception destroys the guard during unwinding, and that poisons the lock for later
    // callers.
    auto guard = lock_trusted_device_storage();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // Generic because the entry points return both Result<> and Result<bool>.
  const auto poisoned = [](const auto& r) {
    return !r && r.error().message() == "Trusted-device storage lock is poisoned";
  };
  // Together these calls meet the poisoned lock in settings_check, cap_to_period and
  // security_change; each must stop before its change is applied.
  EXPECT_TRUE(poisoned(apply_options({{"2fa", "on"}})));
  EXPECT_TRUE(poisoned(apply_options({{kPeriod, "7"}})));
  EXPECT_TRUE(poisoned(change_permanent_password_with_grants("pw", true)));
  EXPECT_TRUE(poisoned(change_salt_with_grants("another salt", false)));
  EXPECT_EQ(config::get_option("2fa"), "");
  EXPECT_EQ(config::get_option(kPeriod), "");
  EXPECT_EQ(config::get_permanent_password_storage_and_salt().first, "");
  // Nothing the grants depend on: no lock needed.
  EXPECT_TRUE(apply_options({{"allow-auto-update", "Y"}}));
}

// Period changes race configuration syncs that bring ever more grants: every sync's
// grants must survive (capped, never dropped), and nobody may hang.
TEST_F(Policy, ConcurrentPeriodChangesAndSyncsLoseNoGrant) {
  ASSERT_TRUE(config::set_option("2fa", "on"));
  // Read once and reused for each synced set, which works because "2fa" stays "on" throughout and
  // the period is not part of the digest.
  const Bytes32 scope = current_scope();
  constexpr int kSyncs = 40;
  std::atomic<bool> stop{false};
  std::atomic<int> lost{0};
  auto capper = std::async(std::launch::async, [&] {
    int failures = 0;
    // Alternates between 30 and 7 days so that successive calls really change the period and take
    // the capping path.
    for (int i = 0; !stop; ++i)
      if (!apply_options({{"2fa", "on"}, {kPeriod, i % 2 ? "7" : "30"}})) ++failures;
    return failures;
  });
  auto syncer = std::async(std::launch::async, [&] {
    int failures = 0;
    Grants g;
    EXPECT_TRUE(reset_grants(g, scope));
    for (int i = 1; i <= kSyncs; ++i) {
      // The set grows by one per sync, making a lost update visible: if a capper read 5 grants, a
      // sync stored 6 and the capper then wrote back its 5, the count would fall short.
      // cap_to_period prevents this by holding the lock from read to store.
      g.records.push_back(record(i, 0, false, static_cast<std::uint8_t>(i)));
      config::Config2 received = config::CONFIG2().get();
      received.trusted_devices = "";
      received.trusted_devices_v2 = qmz_common::TomlValue::string(testing::seal(json::to_json(g)));
      if (!apply_synced_config_with_grants(config::get_config(), received)) ++failures;
      // Holds the lock while reading, so the count is not taken in the middle of a capper's
      // update.
      auto guard = lock_trusted_device_storage();
      auto now_stored = read_stored_grants();
      if (!now_stored || now_stored->records.size() != g.records.size()) ++lost;
    }
    stop = true;
    return failures;
  });
  // The syncer is awaited first because the capper loops until the syncer sets `stop`.
  ASSERT_EQ(syncer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(capper.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(syncer.get(), 0);
  EXPECT_EQ(capper.get(), 0);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(read_back().records.size(), static_cast<std::size_t>(kSyncs));
}

}  // namespace
}  // namespace libvantorel::trusted_devices
