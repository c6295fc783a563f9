/*
 * Checks that a setter whose save fails leaves memory as it was, and that repeating the call later
 * still saves. The first test drives the real setters from a table, first with the configuration
 * directory blocked and then with it writable. The second runs change_record and replace_record on
 * a plain int with a save that can be told to fail, and counts saves and discards. The table's
 * rows share the process-wide records, so a row's change stays in place for the rows after it.
 */
#include "libs/qmz_common/src/config/record_change.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <optional>

#include "libs/qmz_common/src/config/config.h"
#include "libs/qmz_common/src/config/config2.h"
#include "libs/qmz_common/src/config/config_test_support.h"
#include "libs/qmz_common/src/config/key_pair.h"
#include "libs/qmz_common/src/config/local_config.h"
#include "libs/qmz_common/src/config/options.h"
#include "libs/qmz_common/src/config/password.h"
#include "libs/qmz_common/src/config/rendezvous.h"
#include "libs/qmz_common/src/config/socks.h"
#include "libs/qmz_common/src/helpers/sodium.h"

namespace qmz_common::config {
namespace {

using Reported = std::optional<bool>;  // none: the setter reports nothing

// Both overloads reduce a result to "no error". For Result<bool> the inner value is dropped, so a
// call that found nothing to change also counts as a success; the `applied` checks are what tell
// the two apart.
Reported reported(const Result<>& r) { return r.has_value(); }
Reported reported(const Result<bool>& r) { return r.has_value(); }

// Gives a real signing pair with both buffers at the sizes libsodium requires, since
// crypto_sign_keypair writes full-length keys into them. The library must be initialised first.
KeyPair fresh_pair() {
  ensure_sodium();
  KeyPair pair{std::vector<std::uint8_t>(crypto_sign_SECRETKEYBYTES),
               std::vector<std::uint8_t>(crypto_sign_PUBLICKEYBYTES)};
  crypto_sign_keypair(pair.public_key.data(), pair.secret_key.data());
  return pair;
}

class SavingSetters : public testing::ConfigStoreTest {
 protected:
  // Takes away the regular file that stands where the "Library" directory must be, so the next
  // save can create the directory.
  void unblock_saves() const { std::filesystem::remove(home_ / "Library"); }
};

// Every setter that saves, on a configuration directory that cannot be written (a
// regular file where "Library" must be): the failure is reported where the setter
// reports anything, memory keeps what the file holds, the same call again fails
// again instead of finding nothing to do, and once the directory can be written the
// same call saves.
TEST_F(SavingSetters, AFailedSaveChangesNothingAndTheSameCallSavesOnceItCan) {
  // One setter together with the file it writes and a way to see its effect, so that the loop
  // below can treat all setters alike.
  struct Case {
    const char* name;
    std::string suffix;  // of the file the setter saves
    std::function<Reported()> call;
    std::function<bool()> applied;  // the change is visible in memory
  };
  // Declared before the table because lambdas in it capture `pair` and `proxy` by reference.
  const KeyPair pair = fresh_pair();
  const Socks5Server proxy{"socks5://127.0.0.1:1080", "user", "pass"};
  const Case cases[] = {
      {"set_option", "2", [] { return reported(set_option("k", "v")); },
       [] { return get_option("k") == "v"; }},
      {"set_options", "2", [] { return reported(set_options({{"k", "v"}, {"k2", "w"}})); },
       [] { return get_option("k2") == "w"; }},
      {"set_socks", "2", [&] { return reported(set_socks(proxy)); },
       [&] { return get_socks() == proxy; }},
      {"set_nat_type", "2", [] { return reported(set_nat_type(2)); },
       [] { return get_nat_type() == 2; }},
      {"set_unlock_pin", "2", [] { return reported(set_unlock_pin("2468")); },
       [] { return get_unlock_pin() == "2468"; }},
      {"update_rendezvous_latency", "2",
       [] { return reported(update_rendezvous_latency("a.example", 10)); },
       [] { return CONFIG2().get().rendezvous_server == "a.example"; }},
      {"set_config2", "2",
       [] {
         // Starts from the current record and alters one field, so the changes made by earlier
         // rows survive this whole-record replacement.
         Config2 next = CONFIG2().get();
         next.serial = 42;
         return reported(set_config2(next));
       },
       [] { return CONFIG2().get().serial == 42; }},
      {"set_trusted_device_grants", "2",
       [] {
         // Only the grants are filled in. The other fields keep their defaults, and the row checks
         // no more than that the grants arrive in the record.
         Config2 grants;
         grants.trusted_devices = "legacy grants";
         return reported(set_trusted_device_grants(grants));
       },
       [] { return CONFIG2().get().trusted_devices == "legacy grants"; }},
      {"set_local_option", "_local", [] { return reported(set_local_option("lk", "lv")); },
       [] { return get_local_option("lk") == "lv"; }},
      {"set_local_option lang default", "_local",
       [] { return reported(set_local_option("lang", "default")); },
       [] { return LOCAL_CONFIG().get().options.contains("lang"); }},
      {"set_config", "",
       [] {
         // Uses a key of its own in the map, so the row cannot be satisfied by what another setter
         // has stored.
         Config next = get_config();
         next.keys_confirmed["synced"] = true;
         return reported(set_config(next));
       },
       [] { return get_config().keys_confirmed.contains("synced"); }},
      {"set_id", "", [] { set_id("4242"); return Reported(); },
       [] { return get_config().id == "4242"; }},
      {"set_key_confirmed", "", [] { set_key_confirmed(true); return Reported(); },
       [] { return get_key_confirmed(); }},
      {"set_salt", "", [] { return Reported(set_salt("fresh salt")); },
       [] { return get_config().salt == "fresh salt"; }},
      {"set_permanent_password", "", [] { return Reported(set_permanent_password("pw-1")); },
       [] { return !get_permanent_password_storage_and_salt().first.empty(); }},
      {"store_key_pair_thread", "", [&] { store_key_pair_thread(pair); return Reported(); },
       [&] { return get_config().key_pair == pair; }},
  };
  (void)get_config();  // the records are loaded while the directory can be written
  // Each row goes through block, two failing calls, unblock, one saving call. The directory must
  // be blocked anew every time, because the row before left it writable.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = config_file_path(c.suffix);
    block_saves();
    // The second attempt is the point of the loop: had the first left the new value in memory, the
    // setter would find nothing to change and report success.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const Reported r = c.call();
      // Tests whether the setter reports anything; `*r` is the answer itself. Setters that return
      // nothing are judged by `applied` alone.
      if (r) EXPECT_FALSE(*r) << "attempt " << attempt;
      EXPECT_FALSE(c.applied()) << "attempt " << attempt;
    }
    unblock_saves();
    // The same call must now write the file. If a failed attempt had changed memory, it would
    // return early and write nothing.
    EXPECT_TRUE(saves(path, [&] {
      const Reported r = c.call();
      if (r) EXPECT_TRUE(*r);
    }));
    EXPECT_TRUE(c.applied());
  }
}

// The mechanism itself: nothing is saved for no change, and a dropped copy passes
// through the discard hook whatever the outcome.
TEST(RecordChange, SavesOnlyAChangeAndDropsEveryCopyThroughTheHook) {
  Guarded<int> record(1);
  int saves = 0;
  int discarded = 0;
  bool fail_save = false;
  // Counts attempts, including the failing ones, so the final number covers refused saves as well.
  const auto save = [&](const int&) -> Result<> {
    ++saves;
    if (fail_save) return fail("no room");
    return {};
  };
  const auto discard = [&](int&) noexcept { ++discarded; };
  // Builds a change that sets the value and answers whether it was different: to(1) on 1 exchanges
  // 1 for 1 and returns false, to(2) on 1 returns true.
  const auto to = [](int v) { return [v](int& x) noexcept { return std::exchange(x, v) != v; }; };

  // False without an error means there was nothing to change, which is why the save must not have
  // been called.
  EXPECT_EQ(change_record(record, to(1), save, discard), Result<bool>(false));
  EXPECT_EQ(saves, 0);
  fail_save = true;
  auto failed = change_record(record, to(2), save, discard);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no room");
  EXPECT_EQ(record.get(), 1);
  // A replacement takes the same path as a change: the save is refused and the record stays at 1.
  EXPECT_FALSE(replace_record(record, 3, save, discard));
  EXPECT_EQ(record.get(), 1);
  fail_save = false;
  EXPECT_EQ(replace_record(record, 3, save, discard), Result<bool>(true));
  EXPECT_EQ(record.get(), 3);
  EXPECT_EQ(replace_record(record, 3, save, discard), Result<bool>(false));
  // Saves were attempted for the failed change to 2, the failed replacement by 3 and the
  // successful one. The two calls that changed nothing add none.
  EXPECT_EQ(saves, 3);
  // One discard for each of the five calls. In the successful one it receives the old value 1,
  // because record and copy are swapped before the hook runs; in the others it receives the unused
  // copy.
  EXPECT_EQ(discarded, 5);
}

}  // namespace
}  // namespace qmz_common::config
