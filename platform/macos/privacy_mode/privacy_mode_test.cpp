/*
 * Runs MacSetPrivacyMode against a fake desktop that stands in for the displays, the event tap,
 * the main queue with its clock, and the system log, then compares tables, tap, registered
 * callbacks and log lines. Display events are injected with reconfigure, timed work is driven with
 * advance and queued work with run, so nothing here waits in real time. The privacy mode state is
 * one process-wide object that outlives the fakes, so a test has to leave privacy mode off before
 * its fake goes away. The fixture does that in TearDown, while the table-driven cases end in the
 * off state within their loop.
 */
#include "platform/macos/privacy_mode/privacy_mode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libs/port/fake_desktop/fake_desktop.h"

namespace platform::macos {
namespace {

using port::testing::FakeDesktop;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Exact float comparison is right here: a restore writes back the same samples that were read,
// with no arithmetic in between.
bool same_tables(const FakeDesktop::Display& a, const FakeDesktop::Display& b) {
  return a.red == b.red && a.green == b.green && a.blue == b.blue;
}

// Holds the fake for one test and the copies of the original tables that a restore is measured
// against.
class Blackout : public ::testing::Test {
 protected:
  void TearDown() override {
    // A test may have left the fake off the main queue; setting this back makes the call below run
    // TurnOff directly instead of hopping.
    fake.main = true;
    (void)MacSetPrivacyMode(false);
    // Work still queued runs now, while the fake exists, and finds privacy mode off.
    fake.run();
  }

  // Two displays with their own (distinct) tables.
  void two_displays() {
    // The saved tables are kept in a map ordered by name, so a restore visits 0-A before 1-B,
    // whatever the display ids are. The expected log orders depend on that.
    fake.add_display(1, "0-A");
    fake.add_display(2, "1-B", 8, 0.5f);
    // These are copies, not references, so later blackouts of the fake's displays leave them
    // unchanged.
    original1 = fake.display(1);
    original2 = fake.display(2);
  }

  // Privacy mode on, display 2 unplugged (dark, as the system keeps it), then off.
  void off_while_display_2_is_away() {
    two_displays();
    ASSERT_TRUE(MacSetPrivacyMode(true));
    // Only the online state changes and no remove event is sent, so no monitor starts. OFF notices
    // the absence itself when it looks the saved name up among the online displays.
    fake.display(2).online = false;
    // An offline display does not count as a failed restore, so OFF still returns true. Its table
    // moves to the waiting ones and the callback for returning displays is registered.
    ASSERT_TRUE(MacSetPrivacyMode(false));
  }

  std::size_t count(const std::string& line) const {
    return static_cast<std::size_t>(std::count(fake.log.begin(), fake.log.end(), line));
  }

  FakeDesktop fake;
  FakeDesktop::Display original1, original2;
};

TEST_F(Blackout, OnDarkensEveryDisplayAndOffWritesTheSavedTablesBack) {
  two_displays();
  ASSERT_TRUE(MacSetPrivacyMode(true));
  EXPECT_TRUE(fake.dark(1));
  EXPECT_TRUE(fake.dark(2));
  EXPECT_TRUE(fake.tap_enabled());
  // This is the callback that watches for changes while privacy mode is on; OFF swaps it out or
  // removes it.
  EXPECT_EQ(fake.reconfiguration_callbacks(), 1u);
  const auto on = blackout_snapshot();
  EXPECT_TRUE(on.active);
  EXPECT_EQ(on.saved, 2u);

  // A second ON changes nothing: no second tap, tables not read again.
  const int reads = fake.get_calls;
  // TurnOn returns as soon as it sees the active state. Reading the tables again here would save
  // the all-zero ones over the originals.
  EXPECT_TRUE(MacSetPrivacyMode(true));
  EXPECT_EQ(fake.taps_created, 1);
  EXPECT_EQ(fake.get_calls, reads);

  ASSERT_TRUE(MacSetPrivacyMode(false));
  EXPECT_TRUE(same_tables(fake.display(1), original1));
  EXPECT_TRUE(same_tables(fake.display(2), original2));
  EXPECT_FALSE(fake.tap_exists());
  // Both displays were online at OFF, so no table is left waiting and the callback for returning
  // displays is not registered.
  EXPECT_EQ(fake.reconfiguration_callbacks(), 0u);
  EXPECT_EQ(fake.color_sync_restores, 1);  // always, after the restore
  const auto off = blackout_snapshot();
  EXPECT_FALSE(off.active);
  EXPECT_EQ(off.saved, 0u);
  EXPECT_THAT(fake.log, IsEmpty());
}

TEST_F(Blackout, OffWhileOffAndOnWithoutDisplays) {
  EXPECT_TRUE(MacSetPrivacyMode(false));
  // OFF while off returns before it touches the displays, so even the unconditional colour reset
  // is skipped.
  EXPECT_EQ(fake.color_sync_restores, 0);
  EXPECT_EQ(fake.set_calls, 0);

  // With no display, attempted stays 0, which counts as success. The tap still blocks input, and
  // the registered callback darkens a display that is added later.
  ASSERT_TRUE(MacSetPrivacyMode(true));
  EXPECT_TRUE(fake.tap_enabled());
  EXPECT_EQ(fake.reconfiguration_callbacks(), 1u);
  EXPECT_TRUE(blackout_snapshot().active);
}

TEST_F(Blackout, TapFailureTouchesNoDisplay) {
  two_displays();
  fake.tap_fails = true;
  EXPECT_FALSE(MacSetPrivacyMode(true));
  // The tap is created before any display is read or written, so a refusal there needs no
  // clean-up. A sum of 0 means that neither kind of call was made.
  EXPECT_EQ(fake.get_calls + fake.set_calls, 0);
  EXPECT_EQ(fake.reconfiguration_callbacks(), 0u);
  EXPECT_FALSE(blackout_snapshot().active);
  EXPECT_THAT(fake.log,
              ElementsAre("MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled."));
}

TEST_F(Blackout, AFailedBlackoutWritesBothTablesBackAndRemovesTheTap) {
  two_displays();
  // Reading still works and only writes are refused, so display 2 gets as far as the blackout and
  // its table is already saved when the write fails.
  fake.display(2).set_error = 1001;
  // A refused write does not stop the loop as the other failures do: both displays are attempted,
  // one succeeds, and 1 of 2 makes the turn-on fail after the loop.
  EXPECT_FALSE(MacSetPrivacyMode(true));
  EXPECT_TRUE(same_tables(fake.display(1), original1));
  EXPECT_FALSE(fake.tap_exists());
  EXPECT_EQ(fake.reconfiguration_callbacks(), 0u);
  const auto s = blackout_snapshot();
  EXPECT_FALSE(s.active);
  EXPECT_EQ(s.saved, 0u);
  // Display 2 refuses the restore too: the fall-back runs.
  EXPECT_THAT(fake.log,
              ElementsAre("MacSetPrivacyMode: Failed to blackout display (ID: 2, UUID: 1-B, error: 1001)",
                          "MacSetPrivacyMode: Failed to blackout all displays (1/2 succeeded)",
                          "Failed to restore gamma for display (ID: 2, UUID: 1-B, error: 1001)",
                          "Some displays failed to restore gamma during cleanup, using "
                          "CGDisplayRestoreColorSyncSettings as fallback"));
  // On a failed turn-on the colour reset runs only when a saved table could not be written back,
  // unlike OFF, where it always runs.
  EXPECT_EQ(fake.color_sync_restores, 1);
}

// Every display that cannot be made dark fails the turn-on, with the same clean-up,
// and the remaining displays are not visited.
// Each case has a fake of its own, so these tests use none of the fixture.
TEST(BlackoutCases, ADisplayThatCannotBeMadeDarkFailsTheTurnOn) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, because the lambdas below capture nothing.
    void (*script)(FakeDesktop::Display&);
    std::string line;
  };
  const Case cases[] = {
      {"no name", [](FakeDesktop::Display& d) { d.uuid.clear(); },
       "MacSetPrivacyMode: Failed to get UUID for display 2, privacy mode requires all displays"},
      {"zero capacity", [](FakeDesktop::Display& d) { d.capacity = 0; },
       "MacSetPrivacyMode: Display 2 (UUID: 1-B) has zero gamma table capacity, not supported"},
      {"unreadable table", [](FakeDesktop::Display& d) { d.get_error = 7; },
       "MacSetPrivacyMode: Failed to get gamma table for display 2 (UUID: 1-B)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDesktop local;
    local.add_display(1, "0-A");
    local.add_display(2, "1-B");
    local.add_display(3, "2-C");
    const auto first = local.display(1);
    c.script(local.display(2));
    // Display 1 is saved and dark by the time display 2 fails, so the clean-up has exactly one
    // table to write back.
    EXPECT_FALSE(MacSetPrivacyMode(true));
    EXPECT_TRUE(same_tables(local.display(1), first));  // it was dark: written back
    EXPECT_FALSE(local.dark(3));
    EXPECT_FALSE(local.tap_exists());
    EXPECT_EQ(local.reconfiguration_callbacks(), 0u);
    // Display 2 failed before its table was saved, so the restore covers display 1 alone,
    // succeeds, and needs no fall-back.
    EXPECT_EQ(local.color_sync_restores, 0);
    EXPECT_THAT(local.log, ElementsAre(c.line));
    const auto s = blackout_snapshot();
    EXPECT_FALSE(s.active);
    EXPECT_EQ(s.saved, 0u);
    local.run();
  }
}

TEST_F(Blackout, TheTapDropsHardwareInputOnly) {
  ASSERT_TRUE(MacSetPrivacyMode(true));
  using port::InputEvent;
  // The result is the callback's verdict: false drops the event, true lets it through, and an
  // empty result means the tap was not given the event.
  EXPECT_EQ(fake.deliver(InputEvent{port::kEventKeyDown, 0, port::kEventSourceStateHIDSystemState}), false);
  EXPECT_EQ(fake.deliver(InputEvent{port::kEventLeftMouseDown, 0, port::kEventSourceStateHIDSystemState}), false);
  // The marker is tested before the source state, so an injected event passes even when it carries
  // the hardware state.
  EXPECT_EQ(fake.deliver(InputEvent{port::kEventKeyDown, kInjectionMarker, port::kEventSourceStateHIDSystemState}), true);
  // Without the marker, an event is still let through unless its source is the hardware state.
  EXPECT_EQ(fake.deliver(InputEvent{port::kEventKeyDown, 0, port::kEventSourceStatePrivate}), true);
  EXPECT_EQ(fake.deliver(InputEvent{port::kEventMouseMoved, 0, port::kEventSourceStateCombinedSessionState}), true);
  // Outside the mask: modifier changes and tablet events never reach the tap.
  for (auto type : {port::kEventFlagsChanged, port::kEventTabletPointer, port::kEventTabletProximity})
    EXPECT_EQ(fake.deliver(InputEvent{type, 0, port::kEventSourceStateHIDSystemState}), std::nullopt);

  // A disable notice enables the tap again.
  fake.enable(1, false);
  // A disable notice is handled ahead of the marker and source checks. Without the re-enable,
  // local input would get through for the rest of privacy mode.
  EXPECT_EQ(fake.deliver(InputEvent{port::kEventTapDisabledByTimeout, 0, 0}), true);
  EXPECT_TRUE(fake.tap_enabled());
  fake.enable(1, false);
  EXPECT_EQ(fake.deliver(InputEvent{port::kEventTapDisabledByUserInput, 0, 0}), true);
  EXPECT_TRUE(fake.tap_enabled());
  EXPECT_THAT(fake.log, ElementsAre("EventTap was disabled by timeout, re-enabling",
                                    "EventTap was disabled by user input, re-enabling"));
}

TEST_F(Blackout, MonitorReblacksForFiveSecondsAfterAModeChange) {
  two_displays();
  ASSERT_TRUE(MacSetPrivacyMode(true));
  fake.reconfigure(1, port::kDisplayBeginConfigurationFlag);  // a lone Begin does nothing
  EXPECT_THAT(fake.log, IsEmpty());
  // The mode change itself writes no table; it only starts the monitor, whose first tick comes 200
  // ms later.
  fake.reconfigure(1, port::kDisplaySetModeFlag);
  EXPECT_THAT(fake.log, ElementsAre("Display 1 mode changed during privacy mode, reapplying blackout",
                                    "Starting blackout monitor: after display mode change"));
  EXPECT_TRUE(blackout_snapshot().monitor_running);
  EXPECT_EQ(fake.pending(), 1u);

  // The system puts display 2's table back: the next tick darkens every display.
  fake.display(2).red = original2.red;
  // Only red was put back: one sample above 0.01 in any channel is enough. At 199 ms the first
  // tick is still 1 ms away, so display 2 stays visible.
  fake.advance(199);
  EXPECT_FALSE(fake.dark(2));
  fake.advance(1);
  EXPECT_TRUE(fake.dark(1));
  EXPECT_TRUE(fake.dark(2));
  EXPECT_EQ(count("Gamma was restored by system, reapplying blackout"), 1u);

  // A sample of exactly 0.01 is not "restored".
  fake.display(1).green[0] = 0.01f;
  // 200 + 4799 = 4999. The last tick so far ran at 4800, and since 5000 > 4800 it queued the one
  // at 5000.
  fake.advance(4799);  // now 4999 ms after the trigger
  EXPECT_TRUE(blackout_snapshot().monitor_running);
  EXPECT_EQ(count("Gamma was restored by system, reapplying blackout"), 1u);
  // The window test is strict: 5000 > 5000 is false, so this tick queues no successor.
  fake.advance(1);  // the tick at 5000 ms ends it
  EXPECT_FALSE(blackout_snapshot().monitor_running);
  EXPECT_EQ(fake.log.back(), "Blackout monitoring period ended");
  EXPECT_EQ(fake.pending(), 0u);
}

TEST_F(Blackout, ATriggerBetweenTicksMovesTheWindowWithoutASecondChain) {
  two_displays();
  ASSERT_TRUE(MacSetPrivacyMode(true));
  fake.reconfigure(1, port::kDisplaySetModeFlag);
  fake.advance(3100);
  fake.reconfigure(2, port::kDisplaySetModeFlag);  // between the ticks at 3000 and 3200
  // The second trigger moves the window's start to 3100 but finds the monitor running, so it
  // queues nothing. The chain stays on its own 200 ms steps rather than restarting at 3100.
  EXPECT_EQ(fake.pending(), 1u);
  // 3100 + 4999 = 8099. The new window ends at 8100, and 8100 > 8000 made the tick at 8000 queue
  // one more.
  fake.advance(4999);  // 8099 ms: the tick at 8000 is still inside the window
  EXPECT_TRUE(blackout_snapshot().monitor_running);
  EXPECT_EQ(fake.pending(), 1u);
  fake.advance(101);  // the first tick at or after 8100 ms runs at 8200
  EXPECT_FALSE(blackout_snapshot().monitor_running);
  EXPECT_EQ(count("Blackout monitoring period ended"), 1u);
  // The start line is logged for each trigger, even when no new chain begins, while the end line
  // appears once per chain.
  EXPECT_EQ(count("Starting blackout monitor: after display mode change"), 2u);
}

TEST_F(Blackout, ARemovedDisplayKeepsItsTableAndGetsItBackWhenItReturnsAfterOff) {
  two_displays();
  ASSERT_TRUE(MacSetPrivacyMode(true));
  fake.display(2).online = false;
  fake.reconfigure(2, port::kDisplayRemoveFlag);
  EXPECT_THAT(fake.log, ElementsAre("Display 2 removed during privacy mode",
                                    "Starting blackout monitor: after display removal"));
  // Removal keeps the saved table, because it is the only copy of what the display showed before
  // the blackout.
  EXPECT_EQ(blackout_snapshot().saved, 2u);
  EXPECT_TRUE(MacSetPrivacyMode(false));
  EXPECT_TRUE(same_tables(fake.display(1), original1));
  EXPECT_EQ(fake.log.back(), "Display with UUID 1-B no longer online, skipping gamma restore");
  // OFF does not cancel the queued tick. The tick sees the inactive state and queues no other.
  fake.advance(200);  // the pending tick finds privacy mode off and stops
  EXPECT_FALSE(blackout_snapshot().monitor_running);
  EXPECT_EQ(fake.pending(), 0u);
  EXPECT_EQ(blackout_snapshot().saved, 0u);

  // The system kept it dark; its return while off brings its own tables back. Other
  // displays that come and go are left alone.
  EXPECT_EQ(fake.reconfiguration_callbacks(), 1u);
  // A copy, since auto drops the reference; the comparison below would otherwise compare the
  // display with itself.
  const auto other = fake.add_display(3, "0-C");
  // The name 0-C has no waiting table, so the callback returns without writing and stays
  // registered for display 2.
  fake.reconfigure(3, port::kDisplayAddFlag);
  fake.display(1).online = false;
  fake.reconfigure(1, port::kDisplayRemoveFlag);
  EXPECT_TRUE(same_tables(fake.display(3), other));
  EXPECT_TRUE(fake.dark(2));
  fake.display(2).online = true;
  fake.reconfigure(2, port::kDisplayAddFlag);
  EXPECT_TRUE(same_tables(fake.display(2), original2));
  EXPECT_EQ(fake.log.back(), "Display 2 (UUID: 1-B) is back, restoring its saved gamma");
  // Display 2's table was the last one waiting, so the callback unregisters itself after writing
  // it.
  EXPECT_EQ(fake.reconfiguration_callbacks(), 0u);
}

TEST_F(Blackout, ATableStillWaitingIsTheSavedTableOfTheNextOn) {
  off_while_display_2_is_away();
  // On again while display 2 is away: it returns during privacy mode and is darkened;
  // OFF writes back its own tables, not the dark ones it came back with.
  ASSERT_TRUE(MacSetPrivacyMode(true));
  // Still one, but a different one: ON removes the callback for returning displays and registers
  // the one that watches during privacy mode.
  EXPECT_EQ(fake.reconfiguration_callbacks(), 1u);
  // Display 1 was read again, while display 2's table was taken over from the waiting ones without
  // the display being online.
  EXPECT_EQ(blackout_snapshot().saved, 2u);
  fake.display(2).online = true;
  // The name already has a saved table, so the add path skips reading the dark one and goes
  // straight to the blackout.
  fake.reconfigure(2, port::kDisplayAddFlag);
  EXPECT_TRUE(fake.dark(2));
  ASSERT_TRUE(MacSetPrivacyMode(false));
  EXPECT_TRUE(same_tables(fake.display(1), original1));
  EXPECT_TRUE(same_tables(fake.display(2), original2));
  EXPECT_EQ(fake.reconfiguration_callbacks(), 0u);
}

TEST_F(Blackout, AReturningDisplayThatRefusesItsTablesGetsTheSystemOnes) {
  off_while_display_2_is_away();
  // This one comes from OFF; the refusal below adds the second.
  EXPECT_EQ(fake.color_sync_restores, 1);
  fake.display(2).online = true;
  fake.display(2).set_error = 7;
  fake.reconfigure(2, port::kDisplayAddFlag);
  EXPECT_EQ(fake.log.back(), "Failed to restore gamma for display (ID: 2, UUID: 1-B, error: 7)");
  EXPECT_EQ(fake.color_sync_restores, 2);
  // The waiting table is dropped after the refused write as well, so there is no second attempt on
  // a later return.
  EXPECT_EQ(fake.reconfiguration_callbacks(), 0u);
}

TEST_F(Blackout, ALostDisplaySystemEndsPrivacyModeAndNothingWaitsForItsDisplays) {
  two_displays();
  ASSERT_TRUE(MacSetPrivacyMode(true));
  fake.display(1).online = false;
  fake.display(2).online = false;
  // The id is not looked at for this flag, so 0 will do.
  fake.reconfigure(0, port::kDisplaySystemLostFlag);
  EXPECT_THAT(fake.log, ElementsAre("Display system lost during privacy mode, exiting privacy mode",
                                    "Privacy mode shutdown requested: Lost the display system"));
  // The callback holds the state lock, which the shutdown also takes, so the shutdown has to be
  // queued and runs only in the call below.
  EXPECT_TRUE(blackout_snapshot().active);  // not inside the callback
  fake.run();
  const auto s = blackout_snapshot();
  EXPECT_FALSE(s.active);
  EXPECT_FALSE(s.shutdown_requested);
  // Both displays are offline, which would normally keep their tables waiting. The lost-system
  // mark makes the shutdown discard them, so no callback is registered either.
  EXPECT_EQ(s.saved, 0u);
  EXPECT_FALSE(fake.tap_exists());
  EXPECT_EQ(fake.reconfiguration_callbacks(), 0u);
  EXPECT_EQ(count("Executing deferred privacy mode shutdown"), 1u);
  // A new server's displays of the same names keep their own tables.
  fake.display(1).online = true;
  fake.reconfigure(1, port::kDisplayAddFlag);
  EXPECT_TRUE(fake.dark(1));
  EXPECT_EQ(fake.set_calls, 2);  // the two blackouts
}

TEST_F(Blackout, OffReportsATableNotWrittenBackButEndsPrivacyModeAllTheSame) {
  two_displays();
  ASSERT_TRUE(MacSetPrivacyMode(true));
  fake.display(1).set_error = 5;
  // False reports the refused table only; the tap, the callback and the state are cleaned up
  // regardless.
  EXPECT_FALSE(MacSetPrivacyMode(false));
  EXPECT_EQ(fake.log.back(), "Failed to restore gamma for display (ID: 1, UUID: 0-A, error: 5)");
  EXPECT_EQ(fake.color_sync_restores, 1);
  EXPECT_FALSE(blackout_snapshot().active);
  EXPECT_FALSE(fake.tap_exists());
}

TEST_F(Blackout, AnAddedDisplayIsSavedAndDarkened) {
  two_displays();
  ASSERT_TRUE(MacSetPrivacyMode(true));
  // Copied before the add event, so it holds the display's own tables and not the zeros written by
  // the callback.
  const auto third = fake.add_display(3, "0-C");
  fake.reconfigure(3, port::kDisplayAddFlag);
  EXPECT_TRUE(fake.dark(3));
  EXPECT_THAT(fake.log, ElementsAre("Display 3 added during privacy mode, applying blackout",
                                    "Starting blackout monitor: after new display added"));
  EXPECT_EQ(blackout_snapshot().saved, 3u);
  EXPECT_TRUE(MacSetPrivacyMode(false));
  EXPECT_TRUE(same_tables(fake.display(3), third));
}

TEST(BlackoutCases, AnAddedDisplayThatCannotBeKeptDarkShutsPrivacyModeDownOnce) {
  struct Case {
    const char* name;
    void (*script)(FakeDesktop::Display&);
    std::string line, reason;
  };
  const Case cases[] = {
      {"no name", [](FakeDesktop::Display& d) { d.uuid.clear(); },
       "Failed to get UUID for newly added display 3, exiting privacy mode",
       "Failed to get UUID for newly added display"},
      {"zero capacity", [](FakeDesktop::Display& d) { d.capacity = 0; },
       "DisplayReconfigurationCallback: Display 3 (UUID: 0-C) has zero gamma table capacity, exiting privacy mode",
       "Newly added display has zero gamma table capacity"},
      {"unreadable table", [](FakeDesktop::Display& d) { d.get_error = 9; },
       "DisplayReconfigurationCallback: Failed to get gamma table for display 3 (UUID: 0-C), exiting privacy mode",
       "Failed to get gamma table for newly added display"},
      {"refused blackout", [](FakeDesktop::Display& d) { d.set_error = 8; },
       "DisplayReconfigurationCallback: Failed to blackout display 3 (UUID: 0-C), exiting privacy mode",
       "Failed to blackout newly added display"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDesktop local;
    local.add_display(1, "0-A");
    const auto first = local.display(1);
    ASSERT_TRUE(MacSetPrivacyMode(true));
    // The fault is set after ON has succeeded and on the display that is then announced, so it is
    // the add path that meets it and not the turn-on.
    c.script(local.add_display(3, "0-C"));
    // Capacity 0 makes this display fail too. Its request finds one already pending and returns
    // before logging or queueing anything.
    local.add_display(4, "0-D", 0);  // a second failing addition before the shutdown runs
    local.reconfigure(3, port::kDisplayAddFlag);
    local.reconfigure(4, port::kDisplayAddFlag);
    const auto at = std::find(local.log.begin(), local.log.end(), c.line);
    // The log also holds display 4's lines, so the pair of failure and reason is looked up instead
    // of matching the whole log.
    ASSERT_NE(at, local.log.end());
    ASSERT_NE(at + 1, local.log.end());
    EXPECT_EQ(at[1], "Privacy mode shutdown requested: " + c.reason);
    EXPECT_EQ(std::count_if(local.log.begin(), local.log.end(),
                            [](const std::string& l) { return l.starts_with("Privacy mode shutdown requested"); }),
              1);
    // Just the shutdown is queued: the monitor starts only after an added display was darkened,
    // which happens in none of these cases.
    EXPECT_EQ(local.pending(), 1u);
    EXPECT_TRUE(blackout_snapshot().shutdown_requested);
    EXPECT_TRUE(blackout_snapshot().active);  // not inside the callback

    local.run();
    EXPECT_EQ(std::count(local.log.begin(), local.log.end(), "Executing deferred privacy mode shutdown"), 1);
    const auto s = blackout_snapshot();
    EXPECT_FALSE(s.active);
    EXPECT_FALSE(s.shutdown_requested);
    EXPECT_EQ(s.saved, 0u);
    EXPECT_TRUE(same_tables(local.display(1), first));
    EXPECT_FALSE(local.tap_exists());
    EXPECT_EQ(local.reconfiguration_callbacks(), 0u);
    // The deferred shutdown resets the colours once, whether or not the saved tables could be
    // written, so the count is the same for all four cases.
    EXPECT_EQ(local.color_sync_restores, 1);
    // Already off, so this returns true without doing anything, and the next case starts from the
    // off state.
    EXPECT_TRUE(MacSetPrivacyMode(false));
  }
}

TEST_F(Blackout, ADeferredShutdownAfterOffOnlyClearsItsFlag) {
  fake.add_display(1, "0-A");
  ASSERT_TRUE(MacSetPrivacyMode(true));
  fake.add_display(3, "0-C", 0);
  fake.reconfigure(3, port::kDisplayAddFlag);
  // OFF overtakes the queued shutdown and clears the request flag, but the queued function itself
  // stays in the queue.
  ASSERT_TRUE(MacSetPrivacyMode(false));
  const auto lines = fake.log.size();
  fake.run();
  // An equal line count shows that the late shutdown skipped its whole clean-up. Running it again
  // would also have raised the colour reset count to 2.
  EXPECT_EQ(fake.log.size(), lines);
  EXPECT_EQ(fake.color_sync_restores, 1);
  EXPECT_FALSE(blackout_snapshot().shutdown_requested);
}

TEST_F(Blackout, ReconfigurationWhileOffIsIgnored) {
  fake.add_display(1, "0-A");
  ASSERT_TRUE(MacSetPrivacyMode(true));
  ASSERT_TRUE(MacSetPrivacyMode(false));
  fake.reconfigure(1, port::kDisplaySetModeFlag);  // no callback registered any more
  EXPECT_THAT(fake.log, IsEmpty());
}

TEST_F(Blackout, OffTheQueueTheCallHopsOntoIt) {
  two_displays();
  fake.main = false;
  // Off the queue, the requested state is first compared with the current one under the lock, and
  // a match returns at once.
  EXPECT_TRUE(MacSetPrivacyMode(false));  // nothing to do: no hop
  EXPECT_EQ(fake.set_calls, 0);
  // The states differ, so the call releases the lock, enters itself again on the queue and waits
  // for that result. Holding the lock across the hop would deadlock, because TurnOn takes it too.
  ASSERT_TRUE(MacSetPrivacyMode(true));
  EXPECT_TRUE(fake.dark(1));
  EXPECT_FALSE(fake.main);  // back off the queue after the hop
  EXPECT_TRUE(MacSetPrivacyMode(false));
  EXPECT_TRUE(same_tables(fake.display(1), original1));
}

}  // namespace
}  // namespace platform::macos
