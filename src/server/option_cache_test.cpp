/*
 * Shows that the option cache keeps the values of its first look-up, and that an event needs both
 * a registered stream and a hook to be delivered. The option cases run on a configuration store
 * fixture and empty the cache around each case, while the stream case works directly on the
 * process-wide map and hook.
 */
#include "src/server/option_cache.h"

#include <gtest/gtest.h>

#include "libs/qmz_common/src/config/config_test_support.h"
#include "libs/qmz_common/src/config/options.h"

namespace libvantorel::server {
namespace {

using qmz_common::config::DEFAULT_SETTINGS;
using qmz_common::config::OVERWRITE_SETTINGS;

// Each case starts with no copy taken, as a fresh process does.
class OptionCacheTest : public qmz_common::config::testing::ConfigStoreTest {
 protected:
  void SetUp() override {
    ConfigStoreTest::SetUp();
    // Emptied once the base has prepared its store, so the first look-up copies this case's
    // options.
    forget_cached_options();
  }
  void TearDown() override {
    forget_cached_options();
    ConfigStoreTest::TearDown();
  }
};

TEST_F(OptionCacheTest, KeepsTheOptionsOfItsFirstUse) {
  put(DEFAULT_SETTINGS, "allow-auto-update", "Y");
  put(OVERWRITE_SETTINGS, "custom-rendezvous-server", "forced.example");
  ASSERT_TRUE(qmz_common::config::set_option("privacy-mode-impl-key", "stored"));

  EXPECT_EQ(get_cached_option("allow-auto-update"), "Y");
  EXPECT_EQ(get_cached_option_string("custom-rendezvous-server"), "forced.example");
  EXPECT_EQ(get_cached_option("privacy-mode-impl-key"), "stored");
  EXPECT_EQ(get_cached_option("no-such-option"), "");

  // Changes after the first look-up are not seen.
  ASSERT_TRUE(qmz_common::config::set_option("privacy-mode-impl-key", "changed"));
  ASSERT_TRUE(qmz_common::config::set_option("stop-service", "Y"));
  EXPECT_EQ(get_cached_option("privacy-mode-impl-key"), "stored");
  // Absent when the copy was taken, so it keeps reading as empty although it is now set.
  EXPECT_EQ(get_cached_option("stop-service"), "");
}

std::vector<std::pair<std::int64_t, std::string>>& posted() {
  static std::vector<std::pair<std::int64_t, std::string>> v;
  return v;
}
bool accepting_hook(std::int64_t port, std::string message) {
  posted().emplace_back(port, std::move(message));
  return true;
}

TEST(EventStreams, PushReachesOnlyARegisteredStreamThroughTheHook) {
  EXPECT_EQ(push_to_event_stream("main", "check_software_update_finish"), std::nullopt);

  EVENT_STREAMS().write([](auto& s) noexcept { s.emplace("main", 7); });
  EXPECT_EQ(push_to_event_stream("main", "a"), false);  // no hook
  // Names are compared exactly, so a different capital letter finds no stream.
  EXPECT_EQ(push_to_event_stream("Main", "b"), std::nullopt);

  UI_POST_HOOK().store(&accepting_hook);
  EXPECT_EQ(push_to_event_stream("main", "c"), true);
  EXPECT_EQ(posted(), (std::vector<std::pair<std::int64_t, std::string>>{{7, "c"}}));
  // Only the hook is removed; "main" stays registered for the rest of the process.
  UI_POST_HOOK().store(nullptr);
}

}  // namespace
}  // namespace libvantorel::server
