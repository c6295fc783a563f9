/*
 * Checks which restart requests follow from changed options. Each case takes a snapshot, changes
 * options through the store and hands the snapshot to restart_if_options_changed, which compares
 * it with the options as they then stand. The outcome is read from log lines counted in the sink
 * and from process-wide flags. Those flags and the recorded voice device outlive a case, so the
 * fixture resets them before and after it.
 */
#include "src/server/restart_options.h"

#include <gtest/gtest.h>

#include "libs/qmz_common/src/config/config_test_support.h"
#include "libs/qmz_common/src/config/options.h"
#include "libs/qmz_common/src/tls/tls_cache.h"
#include "src/server/restart_options_test_support.h"

namespace libvantorel::server {
namespace {

namespace config = qmz_common::config;
namespace tls = qmz_common::tls;

class RestartOptions : public config::testing::ConfigStoreTest {
 protected:
  void SetUp() override {
    testing::forget_restart_requests();
    ConfigStoreTest::SetUp();
    // The forced values would hide every change of the list and of "api-server".
    config::OVERWRITE_SETTINGS().write([](auto& m) {
      m.erase("custom-rendezvous-server");
      m.erase("api-server");
    });
  }
  void TearDown() override {
    ConfigStoreTest::TearDown();
    testing::forget_restart_requests();
  }
  void set(const char* key, const char* value) { ASSERT_TRUE(config::set_option(key, value)); }
  // Counts log lines because a raised flag looks the same after one request as after two.
  std::size_t restarts() { return sink_->count("server restart"); }
  std::size_t audio() { return sink_->count("restart the audio service, freezing now..."); }
};

TEST_F(RestartOptions, InsecureFallbackClearsTheTlsCachesAndRestartsOnce) {
  // Seeds the cache first, so that the nullopt below proves the entry was cleared and not merely
  // absent.
  tls::record_tls_choice("https://h", tls::TlsType::LibraryTls, true);
  auto snap = snapshot_restart_options();
  set("allow-insecure-tls-fallback", "Y");
  set("stop-service", "Y");  // not compared separately: one restart
  restart_if_options_changed(std::move(snap));
  EXPECT_EQ(restarts(), 1u);
  EXPECT_EQ(tls::cached_tls_type("https://h"), std::nullopt);
  EXPECT_TRUE(MEDIATOR_RESTART_FLAGS()[0].load());
  EXPECT_TRUE(MEDIATOR_RESTART_FLAGS()[1].load());
}

TEST_F(RestartOptions, EachConnectionOptionRestartsTheMediatorOnce) {
  int round = 0;
  for (const char* key : {"stop-service", "allow-websocket", "disable-udp", "api-server"}) {
    // Without this the count would run on from the previous round, and 1 would be right only for
    // the first.
    sink_->clear();
    auto snap = snapshot_restart_options();
    set(key, "Y");
    // A second change in the same pass: still one request.
    set("api-server", fmt::format("http://changed{}", ++round).c_str());
    restart_if_options_changed(std::move(snap));
    EXPECT_EQ(restarts(), 1u) << key;
    EXPECT_EQ(audio(), 0u);
  }
  // The control case: nothing is set between the snapshot and the comparison, so no request may
  // appear.
  sink_->clear();
  auto snap = snapshot_restart_options();
  restart_if_options_changed(std::move(snap));
  EXPECT_EQ(restarts(), 0u);
}

TEST_F(RestartOptions, ReorderedServersRestart) {
  config::CONFIG2().write([](auto& c) { c.serial = 5; });
  set("rendezvous-servers", "a.example,b.example");
  auto snap = snapshot_restart_options();
  ASSERT_EQ(snap.rendezvous_servers.size(), 2u);
  set("rendezvous-servers", "b.example,a.example");
  // The list is compared by position: the same two servers in the other order count as a change.
  restart_if_options_changed(std::move(snap));
  EXPECT_EQ(restarts(), 1u);
}

TEST_F(RestartOptions, AudioInputAndVoiceDevice) {
  auto snap = snapshot_restart_options();
  set("audio-input", "mic");
  restart_if_options_changed(std::move(snap));
  EXPECT_EQ(audio(), 1u);
  EXPECT_EQ(restarts(), 0u);
  EXPECT_TRUE(AUDIO_RESTART_FLAG().load());
  EXPECT_EQ(voice_call_input_device(), std::nullopt);

  // The first snapshot was moved away, and it predates the new audio-input. A fresh one leaves
  // voice-call-input as the only difference, which takes the audio count from 1 to 2.
  snap = snapshot_restart_options();
  set("voice-call-input", "headset");
  restart_if_options_changed(std::move(snap));
  EXPECT_EQ(voice_call_input_device(), "headset");
  EXPECT_EQ(audio(), 2u);

  // The recorded device again: nothing; not forced while one is recorded: nothing.
  restart_audio_service(std::string("headset"), true);
  restart_audio_service(std::string("other"), false);
  EXPECT_EQ(audio(), 2u);
  EXPECT_EQ(voice_call_input_device(), "headset");
}

TEST_F(RestartOptions, GuardRunsExactlyOnce) {
  int runs = 0;
  {
    PostChangeGuard guard([&] { ++runs; });
    // The first run uses the guard up, so neither the second call nor the destructor adds to the
    // count.
    guard.run();
    guard.run();
  }
  EXPECT_EQ(runs, 1);
  {
    // Not run by hand, so leaving the block makes the call and takes runs from 1 to 2.
    PostChangeGuard dropped([&] { ++runs; });
  }
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace libvantorel::server
