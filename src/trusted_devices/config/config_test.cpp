/*
 * Checks that a sync saves the received settings first and writes the received grants only if
 * those settings hold up. Most cases build a Config2 from the one in memory, apply it, and compare
 * the returned error with the grants that ended up stored. The last two cases turn to the storage
 * lock, once held by another thread and once left by an exception.
 */
#include "src/trusted_devices/config/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "libs/qmz_common/src/config/config_test_support.h"
#include "libs/qmz_common/src/config/options.h"

namespace libvantorel::trusted_devices {
namespace {

namespace config = qmz_common::config;

class Sync : public config::testing::ConfigStoreTest {
 protected:
  // Copies the Config2 in memory, so a sync differs from it only in the grants unless the case
  // changes more. The sync stores the text as it is given, which is why made-up strings such as
  // 00grants will do.
  config::Config2 received(std::string grants) {
    config::Config2 c2 = config::CONFIG2().get();
    c2.trusted_devices = "";
    c2.trusted_devices_v2 = qmz_common::TomlValue::string(std::move(grants));
    return c2;
  }
  std::string file_grants() { return config::get_trusted_device_grants()->first; }
};

TEST_F(Sync, RecordsThenGrants) {
  config::Config c = config::get_config();
  c.salt = "received-salt";
  config::Config2 c2 = received("00grants");
  c2.options["2fa"] = "on";
  ASSERT_TRUE(apply_synced_config_with_grants(c, c2));
  EXPECT_EQ(config::get_config().salt, "received-salt");
  EXPECT_EQ(config::get_option("2fa"), "on");
  EXPECT_EQ(file_grants(), "00grants");

  // Nothing differs: nothing is saved, and the grants can still be cleared.
  ASSERT_TRUE(apply_synced_config_with_grants(c, received("")));
  EXPECT_EQ(file_grants(), "");
}

TEST_F(Sync, FilesChangedBehindOurBackKeepTheGrantsOut) {
  ASSERT_TRUE(config::set_option("2fa", "on"));
  const auto path = config::config_file_path("2");
  std::string text;
  {
    // The inner block closes the reader before the same file is opened for writing.
    std::ifstream in(path);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The 10 is the length of the text searched for. Memory keeps "on" while the file now says "no",
  // which is the disagreement the sync has to notice.
  text.replace(text.find("2fa = \"on\""), 10, "2fa = \"no\"");
  std::ofstream(path) << text;
  // The same Config2 as in memory: nothing saved, so the file stays out of sync.
  const config::Config2 same = received("00new");
  config::CONFIG2().set(same);
  auto r = apply_synced_config_with_grants(config::get_config(), same);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Trusted-device authentication settings are out of sync; reconnect after configuration sync");
  EXPECT_EQ(file_grants(), "");
}

TEST_F(Sync, InvalidGrantsFieldAndFailedSave) {
  config::Config2 bad = config::CONFIG2().get();
  bad.trusted_devices_v2 = qmz_common::TomlValue(toml::value<std::int64_t>(5));
  auto r = apply_synced_config_with_grants(config::get_config(), bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid trusted-device grants field");

  // A Config2 that cannot be saved is an error, not a sync.
  const auto path = config::config_file_path("2");
  // A directory under the file's name cannot be read as a file, so the save of Config2 fails.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  config::Config2 c2 = received("00x");
  // The new serial makes this Config2 differ from memory. An equal one would need no save, and the
  // failure would not be reached.
  c2.serial = 77;
  auto failed = apply_synced_config_with_grants(config::get_config(), c2);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("Failed to read config2"), std::string::npos);
}

TEST_F(Sync, WaitsForTheStorageLock) {
  auto held = lock_trusted_device_storage();
  ASSERT_TRUE(held);
  // The sync needs its own thread: the lock is not re-entrant, so a call from the holder's thread
  // could not wait for it properly.
  auto sync = std::async(std::launch::async, [&] {
    return apply_synced_config_with_grants(config::get_config(), received("00later"));
  });
  EXPECT_EQ(sync.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  { auto release = std::move(*held); }
  ASSERT_TRUE(sync.get());
  EXPECT_EQ(file_grants(), "00later");
}

TEST(StorageLock, PoisonedByAHolderThatThrew) {
  try {
    auto guard = lock_trusted_device_storage();
    ASSERT_TRUE(guard);
    // Unwinding destroys the guard with one more uncaught exception than it noted at construction,
    // and that marks the lock. The mutex itself is released, so the next call returns an error and
    // does not block.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto again = lock_trusted_device_storage();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Trusted-device storage lock is poisoned");
  clear_storage_lock_poison();  // for the cases after this one in the same process
}

}  // namespace
}  // namespace libvantorel::trusted_devices
