/*
 * Tests the UUID helpers and the queries over the process-wide connection tables. The UUID cases
 * need no state, while the others use a fixture that empties the tables and the session count
 * before and after each case. The tests fill the tables directly through their accessors, then
 * call the query functions and compare the answers. Ages are simulated by back-dating entries, so
 * nothing has to sleep.
 */
#include "src/server/connection_state.h"

#include <gtest/gtest.h>

namespace libvantorel::server {
namespace {

const auto kCheck = ipc::SwitchSidesUuidAction::make<"Check">();
const auto kConsume = ipc::SwitchSidesUuidAction::make<"Consume">();

TEST(Uuid, NewOnesAreRandomVersion4InTheHyphenatedForm) {
  const Uuid a = new_uuid(), b = new_uuid();
  EXPECT_NE(a, b);
  const std::string text = uuid_text(a);
  ASSERT_EQ(text.size(), 36u);
  // Index 14 is the first digit of byte 6, after 8 and 4 digits and two hyphens, and shows the
  // version. Index 19 is the first digit of byte 8, whose fixed top bits leave only 8, 9, a or b.
  EXPECT_EQ(text[14], '4');
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
  EXPECT_EQ(parse_uuid(text), a);
  EXPECT_EQ(text.find_first_of("ABCDEF"), std::string::npos);
}

TEST(Uuid, ParsesTheStandardTextForms) {
  const Uuid u{0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f,
               0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8};
  for (const char* text :
       {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
        "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"})
    EXPECT_EQ(parse_uuid(text), u) << text;
  // In order: empty, one digit short, one digit too many, the right length with misplaced hyphens,
  // a character that is not hexadecimal, a missing closing brace, and a leading space.
  for (const char* text :
       {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044-10b1-426f-9247-bb680e5fe0c8a",
        "67e5504410b1-426f-9247-bb680e5fe0c8-", "67e55044-10b1-426f-9247-bb680e5fe0cg",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8", " 67e55044-10b1-426f-9247-bb680e5fe0c8"})
    EXPECT_EQ(parse_uuid(text), std::nullopt) << text;
  EXPECT_EQ(uuid_text(u), "67e55044-10b1-426f-9247-bb680e5fe0c8");
}

// Each case starts with empty switch-sides tables and no connections, and leaves them so.
void clear_connection_state() {
  // The tables outlive a single test, so entries left by one case would change the counts and
  // answers of the next.
  SWITCH_SIDES_UUIDS().write([](auto& t) noexcept { t.clear(); });
  SWITCH_SIDES_REQUESTS().write([](auto& t) noexcept { t.clear(); });
  CONTROLLING_SESSION_COUNT().store(0);
  AUTHORIZED_CONNECTION_IDS().set({});
  VIDEO_CONNECTIONS().set({});
  CONNECTION_PERMISSIONS().set({});
}

class SwitchSides : public ::testing::Test {
 protected:
  void SetUp() override { clear_connection_state(); }
  void TearDown() override { clear_connection_state(); }
};
// Adds nothing to the fixture. It gives the list queries a suite name of their own with the same
// clearing.
class ConnectionState : public SwitchSides {};

// Writes straight into the confirmation table with a time stamp moved back by age, which lets a
// case create an old entry at once.
void confirmation(const std::string& id, const Uuid& uuid, std::chrono::seconds age) {
  SWITCH_SIDES_UUIDS().write([&](auto& t) noexcept {
    t.insert_or_assign(id, SwitchSidesConfirmation{std::chrono::steady_clock::now() - age, uuid});
  });
}

TEST_F(SwitchSides, CheckLeavesAnEntryConsumeUsesItUpOnce) {
  const Uuid u = new_uuid();
  confirmation("peer", u, std::chrono::seconds(0));
  // A wrong UUID and an unknown id both fail, and the later successes show that neither attempt
  // used up the entry.
  EXPECT_FALSE(check_switch_sides_uuid(new_uuid(), kCheck, "peer"));
  EXPECT_FALSE(check_switch_sides_uuid(u, kCheck, "other"));
  EXPECT_TRUE(check_switch_sides_uuid(u, kCheck, "peer"));
  EXPECT_TRUE(check_switch_sides_uuid(u, kCheck, "peer"));
  EXPECT_TRUE(check_switch_sides_uuid(u, kConsume, "peer"));
  // Once consumed, the entry fails for a second Consume and for a plain Check alike.
  EXPECT_FALSE(check_switch_sides_uuid(u, kConsume, "peer"));
  EXPECT_FALSE(check_switch_sides_uuid(u, kCheck, "peer"));
}

TEST_F(SwitchSides, EntriesTenSecondsOldArePurgedBeforeTheLookUp) {
  const Uuid old = new_uuid(), young = new_uuid();
  // By the time of the look-up this entry is at least 10 seconds old, which the inclusive limit
  // already purges. The 9-second one leaves about a second for the test to run.
  confirmation("old", old, std::chrono::seconds(10));
  confirmation("young", young, std::chrono::seconds(9));
  EXPECT_FALSE(check_switch_sides_uuid(old, kCheck, "old"));
  // A size of 1 proves that the old entry was removed and not merely refused, and that the young
  // one survived the same purge.
  EXPECT_EQ(SWITCH_SIDES_UUIDS().read([](const auto& t) noexcept { return t.size(); }), 1u);
  EXPECT_TRUE(check_switch_sides_uuid(young, kCheck, "young"));
}

TEST_F(SwitchSides, ALaterRequestReplacesTheEarlierOne) {
  const Uuid first = new_uuid(), second = new_uuid();
  record_switch_sides_request("peer", first);
  record_switch_sides_request("peer", second);
  SWITCH_SIDES_REQUESTS().read([&](const auto& t) noexcept {
    // ASSERT_EQ leaves the lambda on failure, so at() is not reached when the table has the wrong
    // size.
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t.at("peer").uuid, second);
  });
}

TEST_F(ConnectionState, QueriesOverTheLists) {
  EXPECT_TRUE(has_no_active_conns());
  // Sessions and authorised ids are set one at a time, to show that either alone makes the process
  // count as active.
  CONTROLLING_SESSION_COUNT().store(2);
  EXPECT_FALSE(has_no_active_conns());
  CONTROLLING_SESSION_COUNT().store(0);
  AUTHORIZED_CONNECTION_IDS().set({3});
  EXPECT_FALSE(has_no_active_conns());
  EXPECT_EQ(authorized_connection_ids(), std::vector<std::int32_t>{3});

  EXPECT_EQ(video_connection_count(), 0u);
  // The middle connection is excluded, so two of the three count.
  VIDEO_CONNECTIONS().set({{false}, {true}, {false}});
  EXPECT_EQ(video_connection_count(), 2u);

  struct Case {
    std::vector<std::uint8_t> states;
    std::optional<bool> expected;
  };
  // No records and the unset states 0 and 3 give no answer, a single 2 gives true, and one 1 among
  // two 2s gives false.
  for (const auto& c : std::vector<Case>{{{}, std::nullopt},
                                         {{0, 3}, std::nullopt},
                                         {{2, 0}, true},
                                         {{2, 1, 2}, false}}) {
    std::vector<ConnectionPermission> list;
    for (auto s : c.states) list.push_back({s});
    CONNECTION_PERMISSIONS().set(list);
    EXPECT_EQ(remote_modify_permission(), c.expected) << c.states.size();
  }
}

}  // namespace
}  // namespace libvantorel::server
