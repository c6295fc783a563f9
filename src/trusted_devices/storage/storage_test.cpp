/*
 * Tests the store in three layers: the JSON form of grants, the functions that prune, cap and hash
 * without touching storage, and reads and migrations over the stored fields. The storage tests
 * plant raw field text, call the read, then compare both the returned grants and what is left in
 * the fields, since a read may revoke or migrate. Migration takes its own clock reading, so those
 * tests read the time before the call, and sometimes after it, and compare against exact values
 * only where the later reading cannot alter them.
 */
#include "src/trusted_devices/storage/storage.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <limits>

#include "libs/qmz_common/src/config/config2.h"
#include "libs/qmz_common/src/config/options.h"
#include "libs/qmz_common/src/helpers/base64.h"
#include "libs/qmz_common/src/password_security/password_security.h"
#include "src/trusted_devices/policy/policy.h"
#include "src/trusted_devices/storage/storage_test_support.h"

namespace libvantorel::trusted_devices {
namespace {

namespace config = qmz_common::config;
using testing::filled;
using testing::record;
using testing::seal;

using Storage = testing::GrantsTest;

TEST(GrantsJson, WrittenForm) {
  Grants g;
  g.generation = filled(2);
  Record a = record(-5, std::nullopt);
  Record b = record(7, 0);
  b.origin = filled(3);
  g.records = {a, b};
  const std::string text = json::to_json(g);
  const std::string n1 = "[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]";
  EXPECT_TRUE(text.starts_with("{\"scope\":null,\"generation\":[2,2,"));
  // The brace straight after "legacy":false shows that an absent origin is left out, whereas an
  // absent expires_at is written as null.
  EXPECT_NE(text.find("{\"verifier\":" + n1 +
                      ",\"info\":{\"time\":-5,\"expires_at\":null,\"id\":\"id\",\"name\":\"name\","
                      "\"platform\":\"mac\"},\"legacy\":false}"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"legacy\":false,\"origin\":[3,3,"), std::string::npos);
  auto back = json::from_json<Grants>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, g);
}

TEST(GrantsJson, ReaderRules) {
  std::string bytes = "[";
  for (int i = 0; i < 32; ++i) bytes += (i ? ",7" : "7");
  bytes += "]";
  const std::string info = R"({"platform":"p","name":"n","id":"i","time":1})";
  // Members in any order, optional ones absent, unknown ones skipped, array forms.
  auto ok = json::from_json<Grants>(R"({"x":1,"records":[{"info":)" + info + R"(,"verifier":)" +
                                    bytes + R"(}],"generation":)" + bytes + "}");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_FALSE(ok->scope);
  EXPECT_FALSE(ok->records[0].legacy);
  EXPECT_FALSE(ok->records[0].info.expires_at);
  // The array form follows the declared member order: scope, generation, records. The record ends
  // after its info, leaving off the optional legacy and origin, but the expiry sits in the middle
  // of its array and needs an explicit null.
  auto arrays = json::from_json<Grants>("[null," + bytes + ",[[" + bytes + R"(,[1,null,"i","n","p"]]]])");
  ASSERT_TRUE(arrays) << arrays.error().message();
  // Each text breaks one rule, named beside it; the rest of it is well formed.
  const std::string bad[] = {
      R"({"records":[]})",                                                   // no generation
      R"({"generation":)" + bytes + R"(,"records":[],"records":[]})",        // duplicate
      R"({"generation":[1,2],"records":[]})",                                // 2 bytes
      R"({"generation":)" + bytes + R"(,"records":[]} x)",                   // trailing text
      R"({"generation":)" + bytes + R"(,"records":[{"verifier":)" + bytes + "}]}",  // no info
      R"({"generation":)" + bytes + R"(,"records":[{"verifier":)" + bytes +
          R"(,"info":{"time":1,"id":"i","name":"n"}}]})",                  // no platform
  };
  for (const auto& t : bad) EXPECT_FALSE(json::from_json<Grants>(t)) << t;
}

TEST_F(Storage, NothingStoredReadsFreshAndWritesNothing) {
  auto g = read_stored_grants();
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, fresh_grants());
  // Fresh grants are returned without a store, so a read alone does not create the file.
  EXPECT_FALSE(std::filesystem::exists(config::config_file_path("2")));
}

TEST_F(Storage, StoreReadBackAndTheLegacyFieldEmptied) {
  put_fields("", "");
  Grants g;
  ASSERT_TRUE(reset_grants(g, filled(9)));
  // The generation is random; 32 zero bytes would be too unlikely to matter.
  EXPECT_NE(g.generation, Bytes32{});
  // Set after the reset, which empties the records.
  g.records = {record(1, 0)};
  ASSERT_TRUE(store_grants(g));
  const auto [v2, legacy] = stored();
  EXPECT_TRUE(v2.starts_with("00"));
  EXPECT_EQ(legacy, "");
  auto back = read_stored_grants();
  ASSERT_TRUE(back);
  // The never-expiring record comes back with its 0: without a legacy list, a read neither prunes
  // nor caps.
  EXPECT_EQ(*back, g);
}

// The name becomes part of the test's name, so it must be letters and digits. A text starting with
// "sealed:" is encrypted before it is stored.
struct Unreadable {
  std::string name;
  std::string text;
  const char* reason;
};

class UnreadableGrants : public testing::GrantsTest, public ::testing::WithParamInterface<Unreadable> {};

// One case per process: the warning is throttled per process.
TEST_P(UnreadableGrants, AreRevokedWithTheReasonInTheWarning) {
  const Unreadable& c = GetParam();
  // The 7 is the length of "sealed:", which must not end up in the encrypted text.
  put_fields(c.text.starts_with("sealed:") ? seal(c.text.substr(7)) : c.text, "");
  auto g = read_stored_grants();
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, fresh_grants());
  EXPECT_EQ(stored(), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(sink_->count(std::string("Revoking unreadable trusted-device grants: ") + c.reason), 1u);
  // The field is absent, not merely empty, which the pair above cannot tell apart.
  EXPECT_FALSE(config::CONFIG2().get().trusted_devices_v2.has_value());
}

// The cases fail at successive steps: the first three at the prefix or base64, the next two at
// decryption, the last at parsing. A bare "00" belongs to the second group because it decodes to
// no bytes.
INSTANTIATE_TEST_SUITE_P(
    Texts, UnreadableGrants,
    ::testing::Values(
        Unreadable{"OneCharacter", "x", "Invalid encrypted trusted-device grants"},
        Unreadable{"OtherVersion", "01abcd", "Invalid encrypted trusted-device grants"},
        Unreadable{"NotBase64", "00not base64", "Invalid encrypted trusted-device grants"},
        Unreadable{"NothingSealed", "00", "Could not decrypt trusted-device grants"},
        Unreadable{"NotSealedHere", "00" + qmz_common::base64_encode(std::vector<std::uint8_t>(60, 5)),
                   "Could not decrypt trusted-device grants"},
        Unreadable{"SealedNotJson", "sealed:not json", "Invalid trusted-device grants"}),
    [](const ::testing::TestParamInfo<Unreadable>& info) { return info.param.name; });

TEST(Prune, LimitKeepsTheNewestAndEveryLegacyRecord) {
  Grants g;
  // Times run from 1000 down to 871, newest first, so dropping from the front without sorting
  // would lose the wrong two.
  for (int i = 0; i < 130; ++i) g.records.push_back(record(1000 - i, 0));
  // Times 10 to 14 are the oldest of all and would go first if legacy records counted towards the
  // limit. Hence 128 + 5 = 133 remain.
  for (int i = 0; i < 5; ++i) g.records.push_back(record(10 + i, 0, true));
  EXPECT_TRUE(prune_records(g, 5000));
  EXPECT_EQ(g.records.size(), 133u);
  std::size_t legacy = 0;
  for (const auto& r : g.records) {
    if (r.legacy) ++legacy;
    else EXPECT_GT(r.info.time, 872);  // times 871 and 872 were the two oldest
  }
  EXPECT_EQ(legacy, 5u);
  EXPECT_TRUE(std::is_sorted(g.records.begin(), g.records.end(),
                             [](const Record& a, const Record& b) { return a.info.time < b.info.time; }));
}

TEST(Prune, ValidityAndReorderAlone) {
  const std::int64_t now = 1000;
  Grants g;
  // One record on each side of both limits, plus one without an expiry. Only the first and the
  // fourth are valid.
  g.records = {record(now, 0), record(now + 1, 0), record(1, now), record(1, now + 1),
               record(1, std::nullopt)};
  EXPECT_TRUE(prune_records(g, now));
  ASSERT_EQ(g.records.size(), 2u);
  EXPECT_EQ(g.records[0].info.expires_at, now + 1);  // time 1 first
  EXPECT_EQ(g.records[1].info.time, now);
  Grants order;
  order.records = {record(5, 0), record(3, 0)};
  // The records are sorted, but none is removed, so no change is reported.
  EXPECT_FALSE(prune_records(order, now));
  EXPECT_EQ(order.records[0].info.time, 3);
}

TEST(ExpirationPeriod, CapsAndNeverExpires) {
  const std::int64_t now = 1'000'000'000'000;
  Grants g;
  g.records = {record(1, now + 10 * kDayMs), record(2, now + 40 * kDayMs), record(3, 0)};
  // The cap is 30 * 86,400,000 = 2,592,000,000 ms after now: the 10-day expiry is below it and
  // stays, the other two are set to it.
  EXPECT_TRUE(apply_expiration_period(g, 30, now));
  EXPECT_EQ(g.records[0].info.expires_at, now + 10 * kDayMs);
  EXPECT_EQ(g.records[1].info.expires_at, now + 2'592'000'000);
  EXPECT_EQ(g.records[2].info.expires_at, now + 2'592'000'000);
  // At the same now and period a second run finds nothing to change.
  EXPECT_FALSE(apply_expiration_period(g, 30, now));
  // Period 0 turns even dated expiries into never.
  EXPECT_TRUE(apply_expiration_period(g, 0, now));
  for (const auto& r : g.records) EXPECT_EQ(r.info.expires_at, 0);
  EXPECT_EQ(capped_expiry(90, std::numeric_limits<std::int64_t>::max() - 5),
            std::numeric_limits<std::int64_t>::max());
}

TEST(ExpirationPeriod, SaturatingCapArithmetic) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::uint32_t kMaxDays = std::numeric_limits<std::uint32_t>::max();
  // 0 days gives now itself; the reading of 0 as "no cap" belongs to apply_expiration_period. In
  // the fourth row the sum lands exactly on kMax without overflow, and one millisecond more, in
  // the fifth, saturates to the same value.
  struct {
    std::uint32_t days;
    std::int64_t now, cap;
  } cases[] = {
      {0, 5, 5},
      {7, 1000, 1000 + 604'800'000},
      {kMaxDays, 0, std::int64_t{kMaxDays} * kDayMs},  // the product alone still fits
      {kMaxDays, kMax - std::int64_t{kMaxDays} * kDayMs, kMax},
      {kMaxDays, kMax - std::int64_t{kMaxDays} * kDayMs + 1, kMax},
      {1, kMax - kDayMs + 1, kMax},
      {90, kMax - 5, kMax},
  };
  for (const auto& c : cases) EXPECT_EQ(capped_expiry(c.days, c.now), c.cap) << c.days << " " << c.now;

  // At a saturated cap: earlier expiries stay, never-expiring and later ones get the cap.
  const std::int64_t now = kMax - kDayMs;
  Grants g;
  g.records = {record(1, kMax - 1), record(2, 0), record(3, kMax)};
  // Only the never-expiring record causes the change: kMax - 1 is below the cap and kMax already
  // equals it.
  EXPECT_TRUE(apply_expiration_period(g, 2, now));
  EXPECT_EQ(g.records[0].info.expires_at, kMax - 1);
  EXPECT_EQ(g.records[1].info.expires_at, kMax);
  EXPECT_EQ(g.records[2].info.expires_at, kMax);
  EXPECT_FALSE(apply_expiration_period(g, 2, now));
}

TEST(LegacyVerifier, CompactJsonOfTheDevice) {
  const std::uint8_t hwid[] = {1, 2};
  const std::uint8_t wide[] = {0, 255, 16};
  // The last row pins the escaping: quote, backslash, newline and the control byte are escaped,
  // while the non-ASCII letter stays as it is. Another choice by the JSON writer would alter the
  // verifiers.
  struct {
    std::span<const std::uint8_t> hwid;
    DeviceInfo info;
    std::string text;
  } cases[] = {
      {hwid, {0, std::nullopt, "a", "b", "c"}, R"([[1,2],"a","b","c"])"},
      // The device's times are not part of it.
      {hwid, {77, 5, "a", "b", "c"}, R"([[1,2],"a","b","c"])"},
      {wide, {0, 0, "i\"d\\", "n\u00e4me", "p\n\x01"}, R"([[0,255,16],"i\"d\\","n)" "\u00e4" R"(me","p\n\u0001"])"},
  };
  for (const auto& c : cases) {
    Bytes32 want{};
    // Hashes the literal text, so the expected digest does not depend on the JSON writer under
    // test.
    crypto_hash_sha256(want.data(), reinterpret_cast<const unsigned char*>(c.text.data()), c.text.size());
    EXPECT_EQ(legacy_verifier(c.hwid, c.info), want) << c.text;
  }
  EXPECT_EQ(legacy_verifier({}, cases[0].info), std::nullopt);
}

class Migration : public Storage {
 protected:
  std::string legacy_list(const std::string& entries) {
    return qmz_common::encrypt_str_or_original("[" + entries + "]", "00");
  }
  // hwid and expires are raw JSON text, which lets tests pass null, 256 or a quoted string. An
  // empty expires leaves the member out altogether.
  static std::string entry(std::string hwid, std::int64_t time, std::string expires = "") {
    return fmt::format(R"({{"hwid":{},"time":{},{}"id":"i","name":"n","platform":"p"}})", hwid,
                       time, expires.empty() ? "" : "\"expires_at\":" + expires + ",");
  }
};

TEST_F(Migration, ValidEntriesBecomeLegacyRecords) {
  const std::int64_t now = now_ms();
  const std::string list = legacy_list(
      entry("[1]", now - 91 * kDayMs) + "," + entry("[2]", now - 89 * kDayMs) + "," +
      entry("[]", now - kDayMs) + "," + entry("[3]", now - kDayMs, "0") + "," +
      entry("[3]", now - kDayMs, "0"));
  put_fields("", list);
  auto g = read_stored_grants();
  ASSERT_TRUE(g) << g.error().message();
  ASSERT_EQ(g->records.size(), 2u);  // 91 days old, empty hwid and the duplicate left out
  for (const auto& r : g->records) {
    EXPECT_TRUE(r.legacy);
    EXPECT_LE(*r.info.expires_at, now_ms() + 90 * kDayMs);  // capped to the default period
  }
  // The 89-day-old entry has one day left, far below the 90-day cap, so its expiry is exact. It
  // comes first because the records are sorted by time.
  EXPECT_EQ(g->records[0].info.expires_at, now - 89 * kDayMs + 90 * kDayMs);
  EXPECT_TRUE(g->scope.has_value());
  EXPECT_EQ(stored().second, "");
  // The list is gone, so this read returns the stored grants without migrating.
  auto again = read_stored_grants();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *g);  // processed once
}

TEST_F(Migration, TheNinetyDayBoundary) {
  const std::int64_t t0 = now_ms();  // not after the migration's own now
  // The margin between t0 and the migration's own now. Entries 2, 3 and 5 turn out as expected as
  // long as the migration runs within this minute.
  const std::int64_t minute = 60'000;
  const std::string list = legacy_list(
      entry("[1]", t0 - 90 * kDayMs) + "," +                 // lifetime ends at t0: gone
      entry("[2]", t0 - 90 * kDayMs + minute) + "," +        // ends a minute after t0
      entry("[3]", t0 + minute) + "," +                      // dated in the future
      entry("[4]", t0 - kDayMs, std::to_string(t0)) + "," +  // its own expiry reached
      entry("[5]", t0 - kDayMs, std::to_string(t0 + minute)) + "," +
      entry("[6]", t0, "null"));                             // null: the 90 days again
  put_fields("", list);
  const Grants g = read_back();
  // Entries 2, 5 and 6 remain, in order of time.
  ASSERT_EQ(g.records.size(), 3u);
  EXPECT_EQ(g.records[0].info.time, t0 - 90 * kDayMs + minute);
  EXPECT_EQ(g.records[0].info.expires_at, t0 + minute);
  EXPECT_EQ(g.records[1].info.time, t0 - kDayMs);
  EXPECT_EQ(g.records[1].info.expires_at, t0 + minute);
  // The cap counts from the migration's now, which is not before t0, so this expiry is at or below
  // it and stays exact.
  EXPECT_EQ(g.records[2].info.expires_at, t0 + 90 * kDayMs);
  for (const Record& r : g.records) {
    EXPECT_TRUE(r.legacy);
    EXPECT_FALSE(r.origin);
  }
}

TEST_F(Migration, NeverExpiringEntriesTakeTheConfiguredPeriod) {
  for (const char* period : {"0", "7"}) {
    SCOPED_TRACE(period);
    ASSERT_TRUE(config::set_option("trusted-device-expiration-days", period));
    // The empty first argument removes the grants of the previous round, so each period starts
    // from nothing stored.
    put_fields("", legacy_list(entry("[1]", now_ms() - kDayMs, "0")));
    const std::int64_t t0 = now_ms();
    const Grants g = read_back();
    const std::int64_t t1 = now_ms();
    ASSERT_EQ(g.records.size(), 1u);
    const std::int64_t e = *g.records[0].info.expires_at;
    // period is a C string; the std::string makes this compare text, not addresses.
    if (period == std::string("0")) {
      EXPECT_EQ(e, 0);
    } else {
      // The migration's now lies between t0 and t1, so its cap must lie between these two bounds.
      EXPECT_GE(e, t0 + 7 * kDayMs);
      EXPECT_LE(e, t1 + 7 * kDayMs);
    }
  }
}

TEST_F(Migration, AddedAfterGrantsOfTheSameScopeThenPrunedAndSorted) {
  const std::int64_t now = now_ms();
  const Grants existing = store_bound({record(now - 5 * kDayMs, 0, false, 7), record(now - 20 * kDayMs, 0, false, 8),
                                       record(now - 30 * kDayMs, now - 1, false, 9)});
  // The stored grants text is put back unchanged next to a list, since store_grants itself would
  // have emptied the legacy field.
  put_fields(stored().first, legacy_list(entry("[1]", now - 10 * kDayMs) + "," + entry("[2]", now - 40 * kDayMs)));
  const Grants g = read_back();
  ASSERT_EQ(g.records.size(), 4u);  // the expired existing record is pruned
  EXPECT_EQ(g.scope, existing.scope);
  // Grants of the current scope are extended, not reset, so their generation survives.
  EXPECT_EQ(g.generation, existing.generation);
  // Old and migrated records end up interleaved by time. The 40-day-old entry still has 50 of its
  // 90 days left.
  const std::int64_t times[] = {now - 40 * kDayMs, now - 20 * kDayMs, now - 10 * kDayMs, now - 5 * kDayMs};
  const bool legacy[] = {true, false, true, false};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(g.records[i].info.time, times[i]);
    EXPECT_EQ(g.records[i].legacy, legacy[i]);
  }
  EXPECT_LE(*g.records[1].info.expires_at, now_ms() + 90 * kDayMs);  // capped to the period
  EXPECT_EQ(stored().second, "");
}

TEST_F(Migration, GrantsOfAnotherScopeDropTheList) {
  Grants g;
  ASSERT_TRUE(reset_grants(g, filled(0xEE)));  // not the scope of these settings
  g.records = {record(1, 0)};
  const std::string list = legacy_list(entry("[1]", now_ms() - kDayMs));
  // Must come before the list is planted, because a store clears it.
  ASSERT_TRUE(store_grants(g));
  put_fields(stored().first, list);
  auto read = read_stored_grants();
  ASSERT_TRUE(read);
  // The record keeps its 0 expiry: grants of another scope are written back without pruning or
  // capping.
  EXPECT_EQ(*read, g);
  EXPECT_EQ(stored().second, "");
  auto again = read_stored_grants();  // the same grants, stored afresh
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, g);
}

TEST_F(Migration, UnreadableListsFailAndStay) {
  // One bad element fails the whole list, even after a readable one, as in the case ending in 5.
  // The others lack hwid, repeat it, hold a value too large for a byte, or give the expiry as
  // text.
  struct {
    std::string legacy;
    const char* error;
  } cases[] = {
      {"plain text", "Could not decrypt legacy trusted devices"},
      {qmz_common::encrypt_str_or_original("{\"not\":\"an array\"}", "00"), "Invalid legacy trusted devices"},
      {legacy_list(R"({"time":1,"id":"i","name":"n","platform":"p"})"), "Invalid legacy trusted devices"},
      // An element in the array form of the record, or not an object at all.
      {legacy_list(R"([[1],1,null,"i","n","p"])"), "Invalid legacy trusted devices"},
      {legacy_list(entry("[1]", 1) + ",5"), "Invalid legacy trusted devices"},
      {legacy_list(R"({"hwid":[1],"hwid":[2],"time":1,"id":"i","name":"n","platform":"p"})"),
       "Invalid legacy trusted devices"},
      {legacy_list(entry("[256]", 1)), "Invalid legacy trusted devices"},
      {legacy_list(entry("[1]", 1, "\"soon\"")), "Invalid legacy trusted devices"},
  };
  for (const auto& c : cases) {
    put_fields("", c.legacy);
    auto g = read_stored_grants();
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message(), c.error);
    // The failure comes before the store, so the list is still there, byte for byte.
    EXPECT_EQ(stored().second, c.legacy);
  }
}

}  // namespace
}  // namespace libvantorel::trusted_devices
