/*
 * Drives the simulator against a fake desktop and a captured log, checking key codes, flag
 * corrections, posted events and the failure reports. The settings and failure sites belong to the
 * process and have no reset, so what one test sets or reports is still there in the next. The
 * tests therefore depend on running in the order written, with the unset state checked before the
 * first sim_init.
 */
#include "libs/input_events/src/macos/simulate/simulate.h"

#include <gtest/gtest.h>

#include "libs/port/event_tap/event_tap.h"
#include "libs/port/fake_desktop/fake_desktop.h"
#include "libs/qmz_common/src/log/capture_sink.h"

namespace qelv::macos::simulate {
namespace {

// A global because the clock seam takes a plain function pointer, which can't carry captured
// state.
std::chrono::steady_clock::time_point g_time{std::chrono::hours(1)};
std::chrono::steady_clock::time_point fake_now() { return g_time; }

TEST(Simulator, KeyCodes) {
  // Besides table entries, the cases cover a number cut to its low 16 bits (0x10041 to 0x41), a
  // raw code passed through without a range check (300), and a raw key of a kind other than 4.
  const std::pair<SimKey, std::optional<std::uint16_t>> cases[] = {
      {Key::Alt, 58},          {Key::RightAlt, 61},   {Key::F13, 105},     {Key::F17, 64},
      {Key::F20, 90},          {Key::Grave, 50},      {Key::A, 0},         {Key::Z, 6},
      {Key::Slash, 44},        {Key::IsoSection, 10}, {Key::JisEisu, 102}, {Key::KpEquals, 81},
      {Key::Kp9, 92},          {Key::Function, 63},   {Key::ContextMenu, 110},
      {Key::F21, std::nullopt}, {Key::BrightnessDown, std::nullopt},
      {Numeric{0x10041}, 0x41}, {RawKey{4, 300}, 300}, {RawKey{1, 3}, std::nullopt},
  };
  for (const auto& [key, code] : cases) EXPECT_EQ(sim_key_to_mac_keycode(key), code);
  int without = 0;
  for (std::size_t i = 0; i < kKeyCount; ++i)
    without += !sim_key_to_mac_keycode(static_cast<Key>(i)).has_value();
  // The 145 keys minus the 120 with a code: those from F21 to BrightnessDown.
  EXPECT_EQ(without, 25);
}

TEST(Simulator, FunctionKeyMasksAndTheNumericPadFlag) {
  qmz_common::log::CaptureLog log;
  const std::uint64_t all = 0xFFFFFFFF;
  const std::pair<std::uint16_t, std::uint64_t> cases[] = {
      {54, all},                 // right Command: untouched
      {64, all & 0x7F0100},      // F17
      {103, all & 0x7F0100},     // F11
      {145, all & 0x7F0100},
      {114, all & 0x3F0100},     // Help also loses 0x400000
      {123, all & 0x5F0100},     // arrows lose the numeric-pad flag
      {0, all & ~std::uint64_t{0x200000}},   // a text key
      {36, all},                 // Return is no text key
      {94, all & ~std::uint64_t{0x200000}},
  };
  for (const auto& [code, flags] : cases) {
    port::SyntheticEvent e;
    e.flags = all;
    fix_function_key_flags(e, code);
    EXPECT_EQ(e.flags, flags) << code;
  }
  // Codes 0 and 94 only. The arrow (123) loses the same flag through its mask, so the text-key
  // step has nothing to clear and logs nothing.
  EXPECT_EQ(log.sink->matching("Clearing NumericPad flag from macOS text key event").size(), 2u);
}

// Has to run before any other test calls sim_init, since nothing can unset the source and location
// again.
TEST(Simulator, NothingBeforeInitThenPostsAtTheLocation) {
  port::testing::FakeDesktop fake;
  EXPECT_TRUE(std::holds_alternative<SimulateError>(simulate_event(KeyPress{Key::A})));
  EXPECT_EQ(SimulateError{}.message(), "Could not simulate event");
  sim_init(port::TapLocation::Session);
  // Creation hands the A key both flags; the press must lose 0x200000 and keep 0x20000.
  fake.creation_flags[0] = 0x200000 | 0x20000;
  ASSERT_FALSE(std::holds_alternative<SimulateError>(simulate_event(KeyPress{Key::A})));
  ASSERT_FALSE(std::holds_alternative<SimulateError>(simulate_event(KeyRelease{RawKey{4, 123}})));
  ASSERT_EQ(fake.posted.size(), 2u);
  EXPECT_TRUE(fake.posted[0].event.down);
  EXPECT_EQ(fake.posted[0].event.flags, 0x20000u);  // numeric-pad flag gone from a text key
  EXPECT_EQ(fake.posted[0].event.user_data, 0);      // no marker on simulated keys
  EXPECT_EQ(fake.posted[0].location, port::TapLocation::Session);
  EXPECT_EQ(fake.posted[1].event.code, 123);
  // Buttons at the pointer, left and right only; moves; the wheel when it fits.
  fake.pointer = {3, 4};
  EXPECT_FALSE(std::holds_alternative<SimulateError>(simulate_event(ButtonPress{Button::Right})));
  EXPECT_EQ(fake.posted.back().event.type, port::kEventRightMouseDown);
  EXPECT_EQ(fake.posted.back().event.x, 3);
  // Middle is refused before the pointer is read or an event is made, so nothing is posted.
  EXPECT_TRUE(std::holds_alternative<SimulateError>(simulate_event(ButtonRelease{Button::Middle})));
  EXPECT_FALSE(std::holds_alternative<SimulateError>(simulate_event(MouseMove{7.5, 8})));
  EXPECT_EQ(fake.posted.back().event.type, port::kEventMouseMoved);
  EXPECT_FALSE(std::holds_alternative<SimulateError>(simulate_event(Wheel{-2, 5})));
  EXPECT_EQ(fake.posted.back().event.wheel1, 5);
  // The horizontal delta goes to the second wheel and the vertical one to the first.
  EXPECT_EQ(fake.posted.back().event.wheel2, -2);
  // 2^31 is one more than the largest 32-bit value, the first positive delta to be refused.
  EXPECT_TRUE(std::holds_alternative<SimulateError>(simulate_event(Wheel{0, std::int64_t{1} << 31})));
}

// The expected counts need sites that haven't reported before in this process; a failing key
// release in an earlier test would change them.
TEST(Simulator, FailureSitesAggregateForFiveSeconds) {
  port::testing::FakeDesktop fake;
  qmz_common::log::CaptureLog log;
  set_sim_clock(&fake_now);
  sim_init(port::TapLocation::HID);
  for (int i = 0; i < 3; ++i) (void)simulate_event(KeyRelease{RawKey{2, 1}});
  (void)simulate_event(KeyPress{RawKey{2, 1}});  // a site of its own
  // One millisecond short of the limit: this failure is only counted. With the two silent ones
  // before it that makes three, and the next, at exactly 5 s, reports 4.
  g_time += std::chrono::milliseconds(4999);
  (void)simulate_event(KeyRelease{RawKey{2, 1}});
  g_time += std::chrono::milliseconds(1);
  (void)simulate_event(KeyRelease{RawKey{2, 1}});
  (void)simulate_event(KeyRelease{Key::F21});
  // The named and the raw key fail for the same reason but have separate sites, hence two
  // identical lines at the end of the list.
  fake.key_event_fails = true;
  (void)simulate_event(KeyRelease{Key::A});
  (void)simulate_event(KeyRelease{RawKey{4, 1}});
  // Puts the real clock back, as the seam outlives the test.
  set_sim_clock(nullptr);
  const auto lines = log.sink->matching("failures at this log site");
  const std::vector<std::string> want = {
      "ERROR qelv::macos::simulate 1 failures at this log site since last report; latest error: "
      "Failed to convert macOS KeyRelease: raw key is not a MacVirtualKeycode",
      "ERROR qelv::macos::simulate 1 failures at this log site since last report; latest error: "
      "Failed to convert macOS KeyPress: raw key is not a MacVirtualKeycode",
      "ERROR qelv::macos::simulate 4 failures at this log site since last report; latest error: "
      "Failed to convert macOS KeyRelease: raw key is not a MacVirtualKeycode",
      "ERROR qelv::macos::simulate 1 failures at this log site since last report; latest error: "
      "Failed to convert macOS KeyRelease: no macOS keycode mapping",
      "ERROR qelv::macos::simulate 1 failures at this log site since last report; latest error: "
      "Failed to create macOS KeyRelease: CGEventCreateKeyboardEvent returned null",
      "ERROR qelv::macos::simulate 1 failures at this log site since last report; latest error: "
      "Failed to create macOS KeyRelease: CGEventCreateKeyboardEvent returned null",
  };
  EXPECT_EQ(lines, want);
}

}  // namespace
}  // namespace qelv::macos::simulate
