/*
 * Covers the order in which server sources are consulted, the parsing of the server list, the
 * default port, and the way latency reports move the chosen server. The lookup tests put a state
 * straight into the records and read the answer; the latency tests go through
 * update_rendezvous_latency and also check the saved file and the log. The latency table belongs
 * to the whole process, so the fixture empties it around each test.
 */
#include "libs/qmz_common/src/config/rendezvous.h"

#include <gtest/gtest.h>

#include "build_settings.h"
#include "libs/qmz_common/src/config/config_test_support.h"
#include "libs/qmz_common/src/config/options.h"

namespace qmz_common::config {
namespace {

class RendezvousTest : public testing::ConfigStoreTest {
 protected:
  // The base fixture is set up first and torn down last, so the table is reset while the test's
  // configuration is in place. Without the resets, a fast server from one test could win in the
  // next.
  void SetUp() override {
    ConfigStoreTest::SetUp();
    reset_rendezvous_latencies();
  }
  void TearDown() override {
    reset_rendezvous_latencies();
    ConfigStoreTest::TearDown();
  }
  std::filesystem::path path() const { return config_file_path("2"); }
  // Puts an empty text into the overwrite settings, so that the lookup moves past the custom
  // server to the source under test.
  static void no_custom_server() { put(OVERWRITE_SETTINGS, "custom-rendezvous-server", ""); }
  // Changes the record in memory directly and bypasses the saving setters, so a test can
  // afterwards tell from the file whether the code under test saved. It replaces the entire option
  // map.
  static void config2(std::int32_t serial, std::string chosen, OptionMap options) {
    CONFIG2().write([&](Config2& c) {
      c.serial = serial;
      c.rendezvous_server = std::move(chosen);
      c.options = std::move(options);
    });
  }
  static std::string chosen() { return CONFIG2().get().rendezvous_server; }
};

using Servers = std::vector<std::string>;

TEST_F(RendezvousTest, CustomServerWins) {
  put(OVERWRITE_SETTINGS, "custom-rendezvous-server", "rs.custom.example");
  // Both losing sources are valid here: serial 9 enables the list and a server is already chosen.
  // The custom server must beat them in both lookups.
  config2(9, "other:1", {{"rendezvous-servers", "a.b,c.d"}});
  EXPECT_EQ(get_rendezvous_servers(), Servers{"rs.custom.example"});
  EXPECT_EQ(get_rendezvous_server(), "rs.custom.example:21116");
}

TEST_F(RendezvousTest, ServerListNeedsASerialAbove3AndDots) {
  no_custom_server();
  const Servers builtin{build_settings::kPublicRendezvousHost};
  struct Case {
    std::int32_t serial;
    const char* list;
    Servers want;
  } cases[] = {
      {3, "a.example, b.example", builtin},
      {4, "a.example, b.example,nodot,,", {"a.example", " b.example"}},
      {4, "nodot,,x", builtin},
      {4, "", builtin},
  };
  for (const auto& c : cases) {
    config2(c.serial, "", {{"rendezvous-servers", c.list}});
    EXPECT_EQ(get_rendezvous_servers(), c.want) << c.serial << " " << c.list;
  }
  // The chosen server is empty, so the lookup ends at the first candidate and adds the port.
  config2(4, "", {{"rendezvous-servers", "a.example, b.example"}});
  EXPECT_EQ(get_rendezvous_server(), "a.example:21116");
}

TEST_F(RendezvousTest, ChosenServerKeepsAnyColon) {
  no_custom_server();
  // A port, a bare IPv6 address and a bracketed one: each holds a colon, so nothing is appended.
  for (const char* server : {"rs.example:21200", "fe80::1", "[::1]:5"}) {
    config2(0, server, {});
    EXPECT_EQ(get_rendezvous_server(), server);
  }
  config2(0, "rs.example", {});
  EXPECT_EQ(get_rendezvous_server(), "rs.example:21116");
}

TEST_F(RendezvousTest, FastestPositiveLatencyBecomesTheChosenServer) {
  EXPECT_EQ(max_rendezvous_latency(), 0);
  // ASSERT_TRUE needs a function that returns void, which the lambda is; the outer check is about
  // the file having been written.
  EXPECT_TRUE(saves(path(), [] { ASSERT_TRUE(update_rendezvous_latency("a.example", 5000)); }));
  EXPECT_EQ(chosen(), "a.example");
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "DEBUG qmz_common::config Update rendezvous_server in config to a.example",
                             "DEBUG qmz_common::config {\"a.example\": 5000}"}));
  clear_log();
  // A failed attempt is recorded but cannot win. a.example remains the best and is already chosen,
  // so there is neither a save nor a log line.
  EXPECT_FALSE(saves(path(), [] { ASSERT_TRUE(update_rendezvous_latency("b.example", -1)); }));
  EXPECT_EQ(chosen(), "a.example");
  EXPECT_TRUE(log_lines().empty());
  EXPECT_TRUE(saves(path(), [] { ASSERT_TRUE(update_rendezvous_latency("c.example", 3000)); }));
  EXPECT_EQ(chosen(), "c.example");
  ASSERT_EQ(log_lines().size(), 2u);
  // The table is unordered, so the entries are looked for one by one instead of comparing the
  // whole line.
  for (const char* entry : {"\"a.example\": 5000", "\"b.example\": -1", "\"c.example\": 3000"})
    EXPECT_NE(log_lines()[1].find(entry), std::string::npos) << entry;
  EXPECT_EQ(max_rendezvous_latency(), 5000);
  // A server measured again replaces its earlier result.
  EXPECT_TRUE(saves(path(), [] { ASSERT_TRUE(update_rendezvous_latency("c.example", 9000)); }));
  // c.example went from 3000 to 9000, which leaves a.example with 5000 as the fastest, so the
  // choice moves back.
  EXPECT_EQ(chosen(), "a.example");
  EXPECT_EQ(max_rendezvous_latency(), 9000);
}

TEST_F(RendezvousTest, FailedAndZeroLatenciesNeverWin) {
  config2(0, "kept", {});
  ASSERT_TRUE(update_rendezvous_latency("a.example", -1));
  ASSERT_TRUE(update_rendezvous_latency("b.example", 0));
  EXPECT_EQ(chosen(), "kept");
  // config2() wrote to memory only, so a file here could come only from an update that saved
  // without having a winner.
  EXPECT_FALSE(std::filesystem::exists(path()));
  // The table holds -1 and 0, so 0 is a real maximum here. After the reset below, -1 is the only
  // entry, and the result must be -1 rather than the 0 of an empty table.
  EXPECT_EQ(max_rendezvous_latency(), 0);
  reset_rendezvous_latencies();
  ASSERT_TRUE(update_rendezvous_latency("a.example", -1));
  EXPECT_EQ(max_rendezvous_latency(), -1);
}

TEST_F(RendezvousTest, FailedSaveIsReportedAndTheChoiceNotTaken) {
  block_saves();
  // The latency enters the table even though the save fails; only the choice in Config2 is held
  // back.
  ASSERT_FALSE(update_rendezvous_latency("a.example", 10));
  EXPECT_EQ(chosen(), "");
  std::filesystem::remove(home_ / "Library");
  // The same report succeeds now because memory still has no chosen server, so the update sees a
  // change to make and saves it.
  EXPECT_TRUE(saves(path(), [] { ASSERT_TRUE(update_rendezvous_latency("a.example", 10)); }));
  EXPECT_EQ(chosen(), "a.example");
}

// Server texts come from options and the custom-client file: neither record of a new
// choice lets a line feed in them forge a log line.
TEST_F(RendezvousTest, ServerTextsAreEscapedInBothRecords) {
  // One text with both a quote and a line feed. The first record only escapes, so the quote stays
  // bare; the listing also wraps the text in quotes and therefore has to escape the inner one. The
  // exact two-line result shows that the line feed started no third line.
  ASSERT_TRUE(update_rendezvous_latency("a\"b\nERROR forged", 1));
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "DEBUG qmz_common::config Update rendezvous_server in config to "
                             "a\"b\\u{a}ERROR forged",
                             "DEBUG qmz_common::config {\"a\\\"b\\u{a}ERROR forged\": 1}"}));
}

}  // namespace
}  // namespace qmz_common::config
