/*
 * Checks the held-key table, its sweep and the exit path against a settable clock and a fake
 * desktop that collects posted events. Most cases record presses, move the clock, sweep, and then
 * run the fake's queue by hand, which lets them look at the state between queuing and releasing.
 * The last case uses the real main queue with a buffering input to show that the wait also covers
 * confirmation. Table, exit flag and log throttle live as long as the process, so cases must allow
 * for what earlier ones left behind.
 */
#include "src/server/input_service/input_service.h"

#include <gtest/gtest.h>

#include <atomic>

#include "libs/input_events/src/macos/simulate/simulate.h"
#include "libs/ovrin/src/macos/macos_impl/macos_impl.h"
#include "libs/port/fake_desktop/fake_desktop.h"
#include "libs/port/fake_desktop/seams.h"
#include "libs/qmz_common/src/log/capture_sink.h"

namespace libvantorel::server::input_service {
namespace {

timespec g_now{5000, 0};
timespec fake_now() { return g_now; }

// Releases, into the fake, every key an earlier case of this process left held.
bool release_all_held(port::testing::FakeDesktop& fake) {
  // The exit variant ignores press times, so leftovers go whatever clock recorded them. The events
  // this causes are cleared so that a case counts only its own.
  fix_key_down_timeout(true);
  fake.run();
  fake.posted.clear();
  return true;
}

// Each case starts at the same time with no key held (before its log is captured).
struct Fixture : ::testing::Test {
  // Members are initialized before this body, so the clean-up sweep has already run, still on the
  // real clock, when the fake time is installed.
  Fixture() {
    g_now = {5000, 0};
    set_monotonic_clock(&fake_now);
  }
  ~Fixture() override { set_monotonic_clock(nullptr); }
  port::testing::FakeDesktop fake;
  // Its place matters: it needs the fake above it, and it must run before the log capture below
  // starts, or the clean-up's lines would be counted in the case.
  bool released = release_all_held(fake);
  qmz_common::log::CaptureLog log;
};

using InputService = Fixture;

std::string debug_text(std::uint64_t code) {
  const auto key = control_key(code);
  return key ? key_debug_text(*key) : "none";
}

TEST(ControlKeyTable, CodesAndLayoutCharacters) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "none"},          {1, "Alt"},          {2, "Backspace"}, {11, "F11"},
      {16, "F5"},           {23, "Meta"},        {32, "UpArrow"},  {33, "Numpad0"},
      {44, "Clear"},        {45, "Alt"},         {46, "Pause"},    {62, "Scroll"},
      {64, "RWin"},         {75, "RightAlt"},    {76, "none"},     {9998, "none"},
      {9999 + 97, "Layout('a')"},   {9999 + 0xD800, "Layout('\\u{0}')"},
      {9999, "Layout('\\u{0}')"},   {9999 + 0x110000, "Layout('\\u{0}')"},
      {9999 + 39, "Layout('\\'')"}, {9999 + 92, "Layout('\\\\')"},
      {9999 + 9, "Layout('\\t')"},  {9999 + 10, "Layout('\\n')"},
      {9999 + 13, "Layout('\\r')"}, {9999 + 0x7F, "Layout('\\u{7f}')"},
      {9999 + 0xE9, "Layout('é')"}, {9999 + 0x20AC, "Layout('€')"},
      {9999 + 0x1B, "Layout('\\u{1b}')"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(debug_text(code), text) << code;
  int mapped = 0;
  // Counts codes rather than distinct keys: Alt is reached by both 1 and 45 and counts twice.
  for (std::uint64_t c = 0; c < 9999; ++c) mapped += control_key(c).has_value();
  EXPECT_EQ(mapped, 75);
}

TEST_F(InputService, SweepReleasesAtSixMinutesOnly) {
  record_key_state(ControlCode{16}, true);  // F5
  // The second key goes down one second after F5, so at 5360 s it has been held for 359000 ms and
  // must survive the sweep that releases F5.
  g_now.tv_sec += 1;
  record_key_state(ControlCode{9999 + 97}, true);
  g_now = {5359, 999000000};  // F5: 359999 ms
  EXPECT_EQ(fix_key_down_timeout(false), 0u);
  g_now = {5360, 0};  // F5: 360000 ms
  EXPECT_EQ(fix_key_down_timeout(false), 1u);
  EXPECT_EQ(held_key_count(), 1u);  // gone before its release ran
  EXPECT_TRUE(fake.posted.empty());
  fake.run();
  ASSERT_EQ(fake.posted.size(), 1u);
  EXPECT_EQ(fake.posted[0].event.code, 96);
  EXPECT_FALSE(fake.posted[0].event.down);
  EXPECT_EQ(fake.posted[0].event.user_data, ovrin::macos::macos_impl::kInjectionMarker);
  EXPECT_EQ(log.sink->matching("DEBUG libvantorel::server::input_service Fixed F5 timeout").size(), 1u);
  // Not released twice.
  EXPECT_EQ(fix_key_down_timeout(false), 0u);
}

TEST_F(InputService, APressInTheFutureCountsAsNow) {
  g_now = {9000, 0};
  record_key_state(ControlCode{1}, true);
  // The clock now reads 8900 s before the press. The negative difference must become 0; as an
  // unsigned number it would look like a very long hold.
  g_now = {100, 0};
  EXPECT_EQ(fix_key_down_timeout(false), 0u);
  EXPECT_EQ(held_key_count(), 1u);
}

TEST_F(InputService, APressReplacesTheEarlierTimeAndAReleaseRemoves) {
  record_key_state(ControlCode{1}, true);
  g_now.tv_sec += 300;
  // Pressed at 5000 s and again at 5300 s, then swept at 5400 s: 100 s since the second press is
  // not due, while 400 s since the first would have been.
  record_key_state(ControlCode{1}, true);
  record_key_state(RawKey{4, 0}, true);
  record_key_state(RawKey{4, 0}, false);
  g_now.tv_sec += 100;
  EXPECT_EQ(fix_key_down_timeout(false), 0u);
  EXPECT_EQ(held_key_count(), 1u);
}

// The once-only flag lasts for the whole process, so another case calling the exit function in the
// same run would find it already used.
TEST_F(InputService, AtExitReleasesEverythingOnceAndWaitsForTheReleases) {
  record_key_state(ControlCode{9999 + 97}, true);
  record_key_state(ControlCode{76}, true);     // no key: skipped, no line
  record_key_state(ControlCode{45}, true);
  fake.main = false;  // called from another thread: sync_for runs what was queued first
  fix_key_down_timeout_at_exit();
  EXPECT_EQ(held_key_count(), 0u);
  fake.run();
  // Three keys were held but code 76 maps to none, which leaves the events for 'a' and Alt.
  ASSERT_EQ(fake.posted.size(), 2u);
  EXPECT_EQ(log.sink->matching("Fixed").size(), 2u);
  EXPECT_EQ(log.sink->matching("Fixed Layout('a') timeout").size(), 1u);
  EXPECT_EQ(log.sink->matching("Fixed Alt timeout").size(), 1u);
  const auto lines = log.sink->matching("fix_key_down_timeout_at_exit");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "INFO libvantorel::server::input_service fix_key_down_timeout_at_exit");
  // A second call neither releases nor logs.
  record_key_state(ControlCode{1}, true);
  fix_key_down_timeout_at_exit();
  fake.run();
  EXPECT_EQ(held_key_count(), 1u);
  EXPECT_EQ(log.sink->matching("fix_key_down_timeout_at_exit").size(), 1u);
}

TEST_F(InputService, RawKeysNeedTheSimulator) {
  for (int i = 0; i < 3; ++i) {
    record_key_state(RawKey{4, static_cast<std::uint16_t>(i)}, true);
    EXPECT_EQ(fix_key_down_timeout(true), 1u);
    fake.run();
  }
  EXPECT_TRUE(fake.posted.empty());
  const auto lines = log.sink->matching("virtual input is not initialized");
  // Three failed releases give one line because the throttle is shared between them; the raw keys
  // are still taken off the table each time.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "ERROR libvantorel::server::input_service Failed to inject macOS key-up: "
                      "virtual input is not initialized");
  EXPECT_TRUE(log.sink->matching("Fixed").empty());
  qelv::macos::simulate::sim_init(port::TapLocation::AnnotatedSession);
  record_key_state(RawKey{4, 123}, true);
  fix_key_down_timeout(true);
  fake.run();
  ASSERT_EQ(fake.posted.size(), 1u);
  EXPECT_EQ(fake.posted[0].event.code, 123);
  EXPECT_EQ(fake.posted[0].location, port::TapLocation::AnnotatedSession);
  // The simulator path leaves this field at 0, unlike the injector path, whose events carry
  // kInjectionMarker.
  EXPECT_EQ(fake.posted[0].event.user_data, 0);
}

// Posts that reach the system only when confirmed, as buffered posts do.
struct BufferedInput final : port::SyntheticInput {
  // Atomic because posts and confirmations happen on the main queue's thread while the test thread
  // reads the counts.
  std::atomic<int> posted{0}, unconfirmed{0};
  bool event_source() override { return true; }
  std::optional<port::SyntheticEvent> create_key_event(std::uint16_t code, bool down) override {
    port::SyntheticEvent event;
    event.code = code;
    event.down = down;
    return event;
  }
  std::optional<std::pair<double, double>> pointer_position() override { return std::nullopt; }
  port::PostResult post(const port::SyntheticEvent& event, port::TapLocation) override {
    ++posted;
    ++unconfirmed;
    return {true, port::platform_keycode(event.code)};
  }
  void confirm() override { unconfirmed = 0; }
  std::optional<std::string> layout_id() override { return std::nullopt; }
  std::optional<char32_t> layout_output(std::uint16_t) override { return std::nullopt; }
};

TEST(HeldKeysAtExit, TheReleasesHaveReachedTheSystemWhenTheWaitEnds) {
  // The real queue: the releases run on its thread, as they do before an exit.
  BufferedInput input;
  port::replace_synthetic_input(&input);
  auto forget_injector = [] {
    auto& injector = ovrin::macos::macos_impl::KEY_INJECTOR();
    std::lock_guard lock(injector.lock);
    injector.injector.reset();  // made again with the event source installed now
  };
  // Done after the input is replaced, so that the next release builds its injector on the
  // buffering input.
  forget_injector();
  for (std::uint64_t code : {9, 16, 9999 + 97}) record_key_state(ControlCode{code}, true);
  // At least three, not exactly: a case run earlier in this process may have left keys held, and
  // those are released too.
  EXPECT_GE(fix_key_down_timeout(true), 3u);
  wait_for_released_keys();
  EXPECT_GE(input.posted.load(), 3);
  // Zero only if the confirming task ran after the last release, which is the order the wait
  // relies on.
  EXPECT_EQ(input.unconfirmed.load(), 0);
  // An empty synchronous task drains what is queued before it, so no task touches the local input
  // once it is destroyed.
  port::main_queue().sync([] {});  // nothing of this test runs after it
  forget_injector();
  port::replace_synthetic_input(nullptr);
}

}  // namespace
}  // namespace libvantorel::server::input_service
