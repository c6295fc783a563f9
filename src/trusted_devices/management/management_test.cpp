/*
 * Runs the management commands against a real grant store and checks both the reply and what is
 * left in the file. The helpers build commands and reduce replies to text, so a case can compare
 * whole answers. The fixture turns two-factor authentication on and can make the config file
 * disagree with memory, which is how the scope errors are provoked. Later cases cover the storage
 * lock: poisoned, held by another thread, and contended by commands, policy changes and syncs at
 * once.
 */
#include "src/trusted_devices/management/management.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <vector>

#include "libs/qmz_common/src/config/options.h"
#include "libs/qmz_common/src/config/password.h"
#include "src/trusted_devices/config/config.h"
#include "src/trusted_devices/policy/grant_policy.h"
#include "src/trusted_devices/storage/storage_test_support.h"

namespace libvantorel::trusted_devices {
namespace {

namespace config = qmz_common::config;
using ipc::TrustedDeviceCommand;
using testing::filled;
using testing::record;
using Ids = std::vector<ipc::TrustedDeviceRecordId>;

constexpr const char* kRestart = "Trusted-device grants are out of sync; restart the host to synchronize";
constexpr const char* kRefresh = "Trusted device expired or was revoked; refresh the list";
constexpr const char* kPoisoned = "Trusted-device storage lock is poisoned";

TrustedDeviceCommand list_devices() { return TrustedDeviceCommand::make<"List">(); }
TrustedDeviceCommand clear_devices() { return TrustedDeviceCommand::make<"Clear">(); }
TrustedDeviceCommand remove_devices(Ids ids) { return TrustedDeviceCommand::make<"Remove">(std::move(ids)); }
TrustedDeviceCommand renew_devices(Ids ids) { return TrustedDeviceCommand::make<"Renew">(std::move(ids)); }

// The content of the TrustedDeviceResponse a peer gets.
std::string response(const TrustedDeviceCommand& command) {
  using Content = std::expected<ipc::TrustedDeviceReply, std::string>;
  // The expected type gives the JSON its outer Ok or Err, with the error reduced to its message.
  auto reply = run_trusted_device_management(command);
  return json::to_json(reply ? Content(*reply) : Content(std::unexpect, reply.error().message()));
}

// The device list of a List that must succeed.
std::string listed() {
  auto reply = run_trusted_device_management(list_devices());
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value. The streamed message is evaluated only on failure, when there is an error to read.
  EXPECT_TRUE(reply) << reply.error().message();
  if (!reply) return {};
  const std::string* text = reply->get_if<"Devices">();
  EXPECT_NE(text, nullptr);
  return text ? *text : std::string();
}

std::string error_of(const TrustedDeviceCommand& command) {
  auto reply = run_trusted_device_management(command);
  return reply ? std::string("<no error>") : reply.error().message();
}

// The tag decides the record id: two devices made with the same tag share one, whatever their id
// text and times.
Record device(std::int64_t time, std::optional<std::int64_t> expires, std::uint8_t tag, std::string id) {
  Record r = record(time, expires, false, tag);
  r.info.id = std::move(id);
  return r;
}

class Management : public testing::GrantsTest {
 protected:
  void SetUp() override {
    GrantsTest::SetUp();
    // Renew is refused while this option is empty, and go_out_of_sync looks for exactly this value
    // in the file.
    ASSERT_TRUE(config::set_option("2fa", "on"));
  }
  // Changes the file only. Memory still says "on", so reading the authentication scope fails until
  // back_in_sync restores the text.
  void go_out_of_sync() { edit_file("2", "2fa = \"on\"", "2fa = \"no\""); }
  void back_in_sync() { edit_file("2", "2fa = \"no\"", "2fa = \"on\""); }
  // Fixed when the fixture is built, so it is no later than the clock a command reads. A record
  // that expires at now_ - 1 is therefore expired by then.
  const std::int64_t now_ = now_ms();
};

TEST(NextValidRecord, ValidRecordsInGivenOrderEachIdOnce) {
  const std::int64_t now = 1000;
  Record by_origin = record(5, 0, false, 9);
  // With an origin set, the id comes from it and not from tag 9, so this record repeats the id of
  // the first one.
  by_origin.origin = filled(1);  // the record id of verifier 1
  // At now = 1000 the first record is valid, the second expires exactly at now and is out, and the
  // third lies 1 ms in the future and is out. by_origin repeats an id, the fifth starts at now and
  // is valid, and the last repeats an id again. Two are left.
  const std::vector<Record> records = {record(9, 0, false, 1), record(1, now, false, 2),
                                       record(now + 1, 0, false, 3), by_origin, record(now, now + 1, false, 4),
                                       record(2, 0, false, 1)};
  RecordCursor cursor{records, now};
  std::vector<std::pair<std::int64_t, Bytes32>> got;
  while (auto v = next_valid_record(cursor)) got.emplace_back(v->record->info.time, v->id);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::pair(std::int64_t{9}, record_id(records[0])));
  EXPECT_EQ(got[1].first, now);
  EXPECT_EQ(cursor.seen, (std::set{record_id(records[0]), record_id(records[4])}));
}

TEST_F(Management, ListWithNothingStoredReadsNoSettings) {
  go_out_of_sync();
  EXPECT_EQ(listed(), R"({"devices":[]})");
  EXPECT_EQ(stored(), (std::pair<std::string, std::string>{"", ""}));
  back_in_sync();
  // Stored while file and memory agree. With a grant present, List has to read the scope, so the
  // same disagreement that was ignored above is now an error.
  store_bound({device(now_ - kDayMs, 0, 1, "a")});
  go_out_of_sync();
  EXPECT_EQ(error_of(list_devices()),
            "Trusted-device authentication settings are out of sync; reconnect after configuration sync");
}

TEST_F(Management, ListsValidRecordsOldestFirstAndEachRecordIdOnce) {
  Record shared_origin = device(now_ - kDayMs / 2, 0, 9, "by origin");
  shared_origin.origin = filled(1);
  Record quoted = device(now_ - 4 * kDayMs, now_ + 10 * kDayMs, 5, "f");
  // The quotes check that a name is escaped inside the list text.
  quoted.info.name = "say \"hi\"";
  // By time the order is f, expired, d, a, by origin, future. The expired and the future record
  // drop out, and a and by origin share the id of d, which is older and wins. The list is f, then
  // d.
  store_bound({device(now_ - kDayMs, 0, 1, "a"), device(now_ - 3 * kDayMs, now_ - 1, 2, "expired"),
               device(now_ + kDayMs, 0, 3, "future"), device(now_ - 2 * kDayMs, now_ + 5 * kDayMs, 1, "d"),
               shared_origin, quoted});
  // The outer braces are doubled because this is a format string. It is an ordinary std::string,
  // not a constant expression, hence fmt::runtime.
  const std::string entry = R"({{"expires_at":{},"id":"{}","name":{},"platform":"mac","record_id":{},"time":{}}})";
  const std::string want =
      R"({"devices":[)" +
      fmt::format(fmt::runtime(entry), now_ + 10 * kDayMs, "f", R"("say \"hi\"")",
                  json::to_json(record_id(quoted)), now_ - 4 * kDayMs) +
      "," +
      fmt::format(fmt::runtime(entry), now_ + 5 * kDayMs, "d", R"("name")", json::to_json(record_id(record(0, 0))),
                  now_ - 2 * kDayMs) +
      "]}";
  EXPECT_EQ(listed(), want);
  // Loading pruned the expired and the future record and stored the rest sorted.
  const Grants g = read_back();
  // Four and not two: a repeated id is left out of the answer, but its records stay stored.
  ASSERT_EQ(g.records.size(), 4u);
  EXPECT_EQ(g.records[0].info.id, "f");
  EXPECT_EQ(g.records[3].info.id, "by origin");
}

TEST_F(Management, ClearRevokesEverythingAndEmptiesTheLegacyList) {
  EXPECT_EQ(response(clear_devices()), R"({"Ok":"Done"})");
  EXPECT_EQ(stored(), (std::pair<std::string, std::string>{"", ""}));

  const Grants before = store_bound({device(now_ - kDayMs, 0, 1, "a")});
  // Puts text in the legacy field beside the real grants, so the next Clear has both to empty.
  put_fields(stored().first, "legacy text");
  EXPECT_EQ(response(clear_devices()), R"({"Ok":"Done"})");
  EXPECT_EQ(stored().second, "");
  const Grants g = read_back();
  EXPECT_TRUE(g.records.empty());
  // The settings did not change, so the scope is the same. The new generation is what sets the
  // emptied grants apart from the revoked ones.
  EXPECT_EQ(g.scope, before.scope);
  EXPECT_NE(g.generation, before.generation);
}

TEST_F(Management, ClearNothingStoredWritesNothing) {
  const auto path = config::config_file_path("2");
  // The reply is the same Done as after a real revocation, so only watching the file can tell that
  // nothing was saved.
  EXPECT_FALSE(saves(path, [] { EXPECT_EQ(response(clear_devices()), R"({"Ok":"Done"})"); }));
}

TEST_F(Management, ClearOutOfSyncRevokesWithoutScopeUntilRebound) {
  store_bound({device(now_ - kDayMs, 0, 1, "a")});
  go_out_of_sync();
  EXPECT_EQ(response(clear_devices()), R"({"Ok":"Done"})");
  // The warning is throttled, so it is counted directly after the one Clear made while out of
  // sync.
  EXPECT_EQ(sink_->count("WARN libvantorel::trusted_devices Cannot read trusted-device authentication "
                         "settings; revoking grants without an authentication scope: Trusted-device "
                         "authentication settings are out of sync; reconnect after configuration sync"),
            1u);
  EXPECT_FALSE(read_back().scope);
  back_in_sync();
  // Readable settings alone do not help, because the stored grants are bound to nothing. The
  // second Clear below can read the scope and binds them, after which List works.
  EXPECT_EQ(error_of(list_devices()), kRestart);
  EXPECT_EQ(error_of(renew_devices({record_id(record(0, 0))})), kRestart);
  EXPECT_EQ(response(clear_devices()), R"({"Ok":"Done"})");
  EXPECT_EQ(listed(), R"({"devices":[]})");
}

TEST_F(Management, RemoveEveryRecordOfTheIdsAndKeepTheOrder) {
  store_bound({device(now_ - kDayMs, 0, 1, "a"), device(now_ - 5 * kDayMs, 0, 2, "b"),
               device(now_ - 3 * kDayMs, 0, 1, "c"), device(now_ - 2 * kDayMs, now_ - 1, 3, "d")});
  const auto path = config::config_file_path("2");
  // Neither an empty list nor an unknown id matches a record, so both answer Done without a save.
  EXPECT_FALSE(saves(path, [&] {
    EXPECT_EQ(response(remove_devices({})), R"({"Ok":"Done"})");
    EXPECT_EQ(response(remove_devices({filled(7)})), R"({"Ok":"Done"})");
  }));
  // No scope check and no pruning: the expired "d" stays.
  go_out_of_sync();
  // The id of tag 1 covers both a and c, and the unknown id beside it does not spoil the request.
  // The records b and d remain, older first.
  EXPECT_EQ(response(remove_devices({record_id(record(0, 0, false, 1)), filled(7)})), R"({"Ok":"Done"})");
  const Grants g = read_back();
  ASSERT_EQ(g.records.size(), 2u);
  EXPECT_EQ(g.records[0].info.id, "b");
  EXPECT_EQ(g.records[1].info.id, "d");
}

TEST_F(Management, RenewSetsTheNamedRecordsToThePeriod) {
  ASSERT_TRUE(config::set_option("trusted-device-expiration-days", "7"));
  const Bytes32 a = record_id(record(0, 0, false, 1));
  store_bound({device(now_ - 2 * kDayMs, now_ + kDayMs, 1, "a"), device(now_ - kDayMs, 0, 2, "b"),
               device(now_ - kDayMs / 2, now_ + 2 * kDayMs, 1, "a again")});
  // The command reads its own clock somewhere between t0 and t1, so the expiry can only be
  // bounded: 7 days are 7 * 86'400'000 = 604'800'000 ms after one of those moments.
  const std::int64_t t0 = now_ms();
  EXPECT_EQ(response(renew_devices({a})), R"({"Ok":"Done"})");
  const std::int64_t t1 = now_ms();
  const Grants g = read_back();
  ASSERT_EQ(g.records.size(), 3u);
  const std::int64_t e = *g.records[0].info.expires_at;
  EXPECT_GE(e, t0 + 604'800'000);
  EXPECT_LE(e, t1 + 604'800'000);
  EXPECT_EQ(g.records[1].info.expires_at, 0);  // not named
  // Both records with the named id are renewed, and to the very same value.
  EXPECT_EQ(g.records[2].info.expires_at, e);
}

// One refusal: options are set on top of two-factor "on", and name_expired adds the id of the
// expired record to the request.
struct RenewRefusal {
  const char* name;
  OptionView options;
  bool name_expired;
  const char* error;
};

TEST_F(Management, RenewRefusals) {
  const RenewRefusal cases[] = {
      {"2fa empty", {{"2fa", ""}}, false, "Trusted devices require two-factor authentication to be enabled"},
      {"trusted devices off", {{"enable-trusted-devices", "N"}}, false,
       "Trusted devices require two-factor authentication to be enabled"},
      {"never expire", {{"trusted-device-expiration-days", "0"}}, false,
       "Trusted devices are configured to never expire"},
      {"an expired record named beside a valid one", {}, true, kRefresh},
  };
  for (const RenewRefusal& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the whole option map, so a setting from the previous row, such as an expiration of
    // 0 days, does not decide the next one.
    ASSERT_TRUE(config::set_options({{"2fa", "on"}}));
    for (const auto& [k, v] : c.options) ASSERT_TRUE(config::set_option(k, v));
    store_bound({device(now_ - kDayMs, now_ + kDayMs, 1, "valid"), device(now_ - 2 * kDayMs, now_ - 1, 2, "expired")});
    const auto before = stored();
    Ids ids = {record_id(record(0, 0, false, 1))};
    if (c.name_expired) ids.push_back(record_id(record(0, 0, false, 2)));
    EXPECT_EQ(error_of(renew_devices(ids)), c.error);
    // The first three rows are refused before the grants are loaded, so the stored text must be
    // identical. The last row gets as far as loading, which prunes the expired record and saves,
    // so it is left out of this comparison.
    if (!c.name_expired) EXPECT_EQ(stored(), before);
    // Whatever loading pruned, nothing was renewed.
    const Grants after = read_back();
    ASSERT_FALSE(after.records.empty());
    EXPECT_EQ(after.records.front().info.expires_at, now_ + kDayMs);
  }
}

TEST_F(Management, GrantsBoundElsewhereAreOutOfSync) {
  Grants other;
  // Binds the grants to a made-up scope that the current settings do not give.
  ASSERT_TRUE(reset_grants(other, filled(0xEE)));
  other.records = {device(now_ - kDayMs, 0, 1, "a")};
  ASSERT_TRUE(store_grants(other));
  EXPECT_EQ(error_of(list_devices()), kRestart);
  EXPECT_EQ(error_of(renew_devices({record_id(other.records[0])})), kRestart);
  // The scope is compared before pruning, so a refused command leaves the stored grants as they
  // were.
  EXPECT_EQ(read_back(), other);
}

TEST_F(Management, RepliesAsThePeerReadsThem) {
  struct {
    const char* command;
    const char* reply;
  } cases[] = {
      {R"("List")", R"({"Ok":{"Devices":"{\"devices\":[]}"}})"},
      {R"({"List":null})", R"({"Ok":{"Devices":"{\"devices\":[]}"}})"},
      {R"("Clear")", R"({"Ok":"Done"})"},
      {R"({"Remove":[]})", R"({"Ok":"Done"})"},
      {R"({"Renew":[]})", R"({"Err":"Select at least one trusted device"})"},
      // Nothing stored: loading binds empty grants to the scope, and the id names nothing.
      {R"({"Renew":[[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]]})",
       R"({"Err":"Trusted device expired or was revoked; refresh the list"})"},
  };
  for (const auto& c : cases) {
    // A command without data is accepted both as a bare name and as an object with null, as the
    // two List rows show.
    auto command = json::from_json<TrustedDeviceCommand>(c.command);
    ASSERT_TRUE(command) << c.command;
    EXPECT_EQ(response(*command), c.reply) << c.command;
  }
  // The rows share one store. List, Clear and Remove leave an empty store empty, so the scope
  // found here was bound while loading for the last Renew.
  EXPECT_TRUE(read_back().scope.has_value());
}

TEST_F(Management, PoisonedLock) {
  try {
    auto guard = lock_trusted_device_storage();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // Each kind is tried, even the empty Remove that would otherwise answer Done, because the lock
  // is asked for before any handler runs.
  for (const auto& command : {list_devices(), clear_devices(), remove_devices({}), renew_devices({filled(1)})})
    EXPECT_EQ(error_of(command), kPoisoned) << command.name();
  // Refused before the lock is asked for.
  EXPECT_EQ(error_of(renew_devices({})), "Select at least one trusted device");
}

TEST_F(Management, SyncWaitsWhileACommandHoldsTheLock) {
  auto held = lock_trusted_device_storage();
  ASSERT_TRUE(held);
  // Runs on another thread because this one already holds the lock, which is not re-entrant.
  auto command = std::async(std::launch::async, [] { return response(clear_devices()); });
  EXPECT_EQ(command.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  { auto release = std::move(*held); }
  EXPECT_EQ(command.get(), R"({"Ok":"Done"})");
}

// Commands, security changes and syncs from several threads: all of them finish, each
// with success or one of the errors a race may legitimately give.
TEST_F(Management, MixedTrafficFromSeveralThreadsFinishes) {
  // A scope changed between storing and loading gives the first error, an id that is no longer
  // stored the second, and file and memory caught apart the third.
  const std::set<std::string> expected_errors = {
      kRestart, kRefresh, "Trusted-device authentication settings are out of sync; reconnect after configuration sync"};
  // Atomic because all four workers report through check.
  std::atomic<int> unexpected{0};
  const auto check = [&](const auto& r) {
    if (!r && !expected_errors.contains(r.error().message())) {
      ADD_FAILURE() << r.error().message();
      ++unexpected;
    }
  };
  constexpr int kRounds = 15;
  std::vector<std::future<void>> workers;
  workers.push_back(std::async(std::launch::async, [&] {
    for (int i = 0; i < kRounds; ++i) {
      OptionView map = config::CONFIG2().get().options;
      // Alternates between two values so that the scope keeps changing. Both are non-empty, so
      // Renew does not fail for want of two-factor authentication, an error the set above does not
      // allow.
      map["2fa"] = i % 2 ? "on" : "other";
      check(run_trusted_device_policy(map, true));
    }
  }));
  workers.push_back(std::async(std::launch::async, [&] {
    for (int i = 0; i < kRounds; ++i) check(change_salt_with_grants("salt " + std::to_string(i), true));
  }));
  workers.push_back(std::async(std::launch::async, [&] {
    for (int i = 0; i < kRounds; ++i) {
      check(run_trusted_device_management(list_devices()));
      check(run_trusted_device_management(renew_devices({filled(1)})));
      // Clears in rounds 0, 3, 6, 9 and 12 and removes in the other ten, so grants are both edited
      // and replaced under the other workers.
      check(run_trusted_device_management(i % 3 ? remove_devices({filled(2)}) : clear_devices()));
    }
  }));
  workers.push_back(std::async(std::launch::async, [&] {
    for (int i = 0; i < kRounds; ++i) {
      config::Config2 received = config::CONFIG2().get();
      Grants g;
      // Read without the storage lock, so the scope may have changed by the time the sync is
      // applied. The grants are then bound elsewhere, which later commands report as out of sync.
      if (auto scope = read_authentication_scope()) EXPECT_TRUE(reset_grants(g, scope->scope));
      g.records = {device(now_ - kDayMs, 0, static_cast<std::uint8_t>(i + 1), "synced")};
      received.trusted_devices = "";
      received.trusted_devices_v2 = qmz_common::TomlValue::string(testing::seal(json::to_json(g)));
      check(apply_synced_config_with_grants(config::get_config(), received));
    }
  }));
  // The errors are judged inside the workers; this line asks only that each of them finishes
  // within 60 seconds.
  for (auto& w : workers) ASSERT_EQ(w.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(unexpected, 0);
  // Clear comes first because the last grants stored may belong to an earlier scope, and List
  // would refuse those.
  EXPECT_EQ(response(clear_devices()), R"({"Ok":"Done"})");
  EXPECT_EQ(listed(), R"({"devices":[]})");
}

}  // namespace
}  // namespace libvantorel::trusted_devices
