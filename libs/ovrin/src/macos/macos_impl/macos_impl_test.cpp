/*
 * Checks the key injector on a fake desktop: first the lookups from key or character to code, then
 * whole key-ups with their flags, marker, thread hop and failures. Keys are written as JSON, so
 * they take the form in which the codec reads them. Each injector has its own layout maps and asks
 * for the event source when it is built, so the fake must be set up before that. The log throttles
 * inside key_up are shared by the whole process, and the tests that count log lines rely on being
 * the first to trigger them.
 */
#include "libs/ovrin/src/macos/macos_impl/macos_impl.h"

#include <gtest/gtest.h>

#include "libs/port/fake_desktop/fake_desktop.h"
#include "libs/qmz_common/src/json/codec.h"
#include "libs/qmz_common/src/log/capture_sink.h"
#include "platform/macos/privacy_mode/privacy_mode.h"

namespace ovrin::macos::macos_impl {
namespace {

// Bad JSON fails the test but still yields a default key, so the remaining cases run.
InputKey key(std::string_view json) {
  auto k = qmz_common::json::from_json<InputKey>(json);
  EXPECT_TRUE(k.has_value()) << json;
  return k.value_or(InputKey{});
}

TEST(KeyInjector, NamedKeysFollowTheTable) {
  port::testing::FakeDesktop fake;
  auto injector = new_key_injector();
  // Several names share one code: Alt and Option give 58, Meta, Super, Windows and Command give
  // 55. The keypad digits skip 90, so Numpad7 is 89 and Numpad8 is 91. A raw 65535 can't be told
  // from a key without a code.
  const std::pair<const char*, std::uint16_t> cases[] = {
      {R"("Alt")", 58},      {R"("Option")", 58},     {R"("Meta")", 55},      {R"("Super")", 55},
      {R"("Windows")", 55},  {R"("Command")", 55},    {R"("Clear")", 71},     {R"("NumLock")", 71},
      {R"("F1")", 122},      {R"("F11")", 103},       {R"("F9")", 101},       {R"("Insert")", 0xFFFF},
      {R"("Snapshot")", 105}, {R"("Help")", 114},     {R"("RightAlt")", 61},  {R"("Numpad7")", 89},
      {R"("Numpad8")", 91},  {R"("Apps")", 0xFFFF},   {R"("Subtract")", 78},  {R"("NumpadEnter")", 76},
      {R"("RWin")", 54},     {R"("Kana")", 0xFFFF},   {R"({"Raw":300})", 300}, {R"({"Raw":65535})", 0xFFFF},
  };
  for (const auto& [json, code] : cases) EXPECT_EQ(key_to_mac_keycode(injector, key(json)), code) << json;
  // Every named key is in the table, none beyond.
  EXPECT_EQ(named_key_code(80), 0xFFFF);
}

TEST(KeyInjector, UsPositionsCoverTheRangeOnly) {
  // The table spans 39 to 122, so '&' (38) and '{' (123) lie just outside it. '(' and 'A' lie
  // inside but have no key of their own without Shift, and their slots hold 0xFFFF; 0 would mean
  // the A key.
  const std::pair<char32_t, std::uint16_t> cases[] = {
      {U'\'', 39}, {U'a', 0}, {U'z', 6}, {U'`', 50}, {U'\\', 42}, {U'0', 29}, {U'9', 25},
      {U'A', 0xFFFF}, {U'(', 0xFFFF}, {U'&', 0xFFFF}, {U'{', 0xFFFF}, {U'é', 0xFFFF}};
  for (const auto& [c, code] : cases) EXPECT_EQ(us_key_position(c), code) << static_cast<unsigned>(c);
}

TEST(KeyInjector, CharactersGoThroughTheActiveLayout) {
  port::testing::FakeDesktop fake;
  qmz_common::log::CaptureLog log;
  auto injector = new_key_injector();
  struct Case {
    const char* layout;
    char32_t c;
    std::uint16_t code;
  };
  // On the French layout 'a' is found in the map at 12, while '1' returns 18 before the layout is
  // even asked for. The German map has no 'A', as it holds unmodified output, and the US table has
  // none either, hence 0xFFFF.
  const Case cases[] = {
      {"us", U'a', 0},  {"fr", U'a', 12}, {"de", U'z', 16}, {"de", U'y', 6},
      // Digits and "- . / =" stay on their US keys whatever the layout types there.
      {"fr", U'1', 18}, {"de", U'-', 27}, {"fr", U'=', 24}, {"de", U'/', 44},
      // A character the layout lacks: the US position, else none.
      {"fr", U'[', 33}, {"de", U'`', 50}, {"de", U'A', 0xFFFF},
      {"fr", U'é', 19}, {"de", U'ß', 27},
      // No layout: US positions.
      {"", U'q', 12},
  };
  for (const auto& [layout, c, code] : cases) {
    fake.layout = layout;
    EXPECT_EQ(char_to_mac_keycode(injector, c), code) << layout << " " << static_cast<unsigned>(c);
  }
  // One map per layout, built once.
  EXPECT_EQ(injector.layout_maps.size(), 3u);
  EXPECT_EQ(log.sink->matching("Create keyboard map for").size(), 3u);
  // 128 codes are read per map; the later cases for a layout are answered from the stored one.
  EXPECT_EQ(fake.layout_reads, 3 * 128);
  EXPECT_EQ(log.sink->matching("INFO ovrin::macos::macos_impl Create keyboard map for fr").size(), 1u);
}

TEST(KeyInjector, MapsAreNeverRebuiltAndLaterCodesWin) {
  port::testing::FakeDesktop fake;
  auto injector = new_key_injector();
  fake.layout = "de";
  EXPECT_EQ(char_to_mac_keycode(injector, U'z'), 16);
  // A layout that changes under the same ID keeps the first map.
  injector.layout_maps["de"][U'z'] = 99;
  // The planted 99 can only come from the stored map, which proves the layout wasn't read again.
  EXPECT_EQ(char_to_mac_keycode(injector, U'z'), 99);
  // One build's worth of reads for two lookups. Calling build_keyboard_map directly, as below,
  // reads the layout again and stores nothing in the injector.
  EXPECT_EQ(fake.layout_reads, 128);
  // The dead key (de: code 24) contributes nothing.
  const auto map = build_keyboard_map(fake, "de");
  for (const auto& [c, code] : map) EXPECT_NE(code, 24);
  fake.layout = "us";
  const auto us = build_keyboard_map(fake, "us");
  // The map takes whatever a key outputs, control characters such as Tab included.
  EXPECT_EQ(us.at(U'\t'), 48);
  EXPECT_EQ(us.count(U'`'), 0u);  // dead on this table
}

// A layout on which codes 5 and 70 both type "x" and code 7 is dead.
struct RepeatingLayout final : port::SyntheticInput {
  bool event_source() override { return true; }
  std::optional<port::SyntheticEvent> create_key_event(std::uint16_t, bool) override { return {}; }
  std::optional<std::pair<double, double>> pointer_position() override { return {}; }
  port::PostResult post(const port::SyntheticEvent&, port::TapLocation) override { return {}; }
  void confirm() override {}
  std::optional<std::string> layout_id() override { return "x"; }
  std::optional<char32_t> layout_output(std::uint16_t code) override {
    if (code == 5 || code == 70) return U'x';
    // The last code the builder asks for; a loop ending one earlier would lose 'y'.
    if (code == 127) return U'y';
    return std::nullopt;
  }
};

TEST(KeyInjector, ALaterCodeWinsAndCodesStopAt127) {
  RepeatingLayout layout;
  const auto map = build_keyboard_map(layout, "x");
  EXPECT_EQ(map.size(), 2u);
  // Codes are read in ascending order and each write replaces the one before, so 70 displaces 5.
  EXPECT_EQ(map.at(U'x'), 70);
  EXPECT_EQ(map.at(U'y'), 127);
}

TEST(KeyInjector, KeyUpPostsTheMarkerAndClearsFlagsButF11s) {
  port::testing::FakeDesktop fake;
  // Flags the fake puts on events at creation, which show whether key_up overwrites or keeps them.
  fake.creation_flags[103] = 0x800000;
  fake.creation_flags[0] = 0x20000;
  auto injector = new_key_injector();
  const auto a = key_up(injector, key(R"({"Layout":"a"})"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->code, 0);
  // The code is the macOS virtual key (0 for A); the keycode is what the platform reported
  // sending.
  EXPECT_EQ(a->keycode, 38u);
  const auto f11 = key_up(injector, key(R"("F11")"));
  ASSERT_TRUE(f11);
  EXPECT_EQ(f11->keycode, 95u);
  ASSERT_EQ(fake.posted.size(), 2u);
  for (const auto& p : fake.posted) {
    // The marker privacy mode's tap lets through.
    EXPECT_EQ(p.event.user_data, platform::macos::kInjectionMarker);
    EXPECT_FALSE(p.event.down);
    EXPECT_EQ(p.location, port::TapLocation::HID);
  }
  // The injector's flags, 0 by default, replace the 0x20000 from creation. F11 is exempt while
  // they are 0 and keeps its 0x800000.
  EXPECT_EQ(fake.posted[0].event.flags, 0u);
  EXPECT_EQ(fake.posted[1].event.flags, 0x800000u);
  // With flags asked for, F11 gets them too; keep_flags leaves every key alone.
  injector.modifier_flags = 0x100;
  (void)key_up(injector, key(R"("F11")"));
  EXPECT_EQ(fake.posted.back().event.flags, 0x100u);
  injector.keep_flags = true;
  (void)key_up(injector, key(R"({"Layout":"a"})"));
  EXPECT_EQ(fake.posted.back().event.flags, 0x20000u);
  // From another thread the whole key-up runs on the queue.
  fake.main = false;
  // key_up calls itself inside the queue's sync, so the queue has to count as main there or the
  // call would hop again without end.
  EXPECT_EQ(key_up(injector, key(R"("F5")"))->keycode, 71u);
  // Four earlier posts plus this one: the hop must not post twice.
  EXPECT_EQ(fake.posted.size(), 5u);
}

TEST(KeyInjector, UnmappedCodesAreLoggedAndPostNothingToTheSystem) {
  port::testing::FakeDesktop fake;
  qmz_common::log::CaptureLog log;
  auto injector = new_key_injector();
  // A missing code is logged but doesn't stop the key-up, so there is a result, only without a
  // platform keycode.
  const auto insert = key_up(injector, key(R"("Insert")"));
  ASSERT_TRUE(insert);
  EXPECT_EQ(insert->code, 0xFFFF);
  EXPECT_FALSE(insert->keycode);
  // The event is still made and handed over with its code; the system gets nothing.
  ASSERT_EQ(fake.posted.size(), 1u);
  EXPECT_EQ(fake.posted[0].event.code, 0xFFFF);
  // 300 counts as mapped because it isn't 0xFFFF, so it never reaches the unmapped log line,
  // although the platform has no keycode for it either.
  const auto raw = key_up(injector, key(R"({"Raw":300})"));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->code, 300);
  EXPECT_FALSE(raw->keycode);
  (void)key_up(injector, key(R"("Kana")"));
  const auto lines = log.sink->matching("Cannot map macOS Ovrin key-up to a keycode");
  ASSERT_EQ(lines.size(), 1u);  // the two later ones fall within 5 s
  EXPECT_EQ(lines[0], "ERROR ovrin::macos::macos_impl Cannot map macOS Ovrin key-up to a keycode");
}

TEST(KeyInjector, MissingSourceAndFailedCreationHaveThrottlesOfTheirOwn) {
  port::testing::FakeDesktop fake;
  qmz_common::log::CaptureLog log;
  fake.has_event_source = false;
  // The source is asked for once, here. This injector stays without one even after the fake gets
  // it back, which is why a second injector is built below.
  auto without = new_key_injector();
  EXPECT_FALSE(without.event_source);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(key_up(without, key(R"("F5")")));
  fake.has_event_source = true;
  fake.key_event_fails = true;
  auto with = new_key_injector();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(key_up(with, key(R"("F5")")));
  EXPECT_TRUE(fake.posted.empty());
  // Three failures of each kind give one line each: with a shared throttle, the first kind would
  // have silenced the second.
  EXPECT_EQ(log.sink->matching("event source is not initialized").size(), 1u);
  EXPECT_EQ(log.sink->matching("could not create keyboard event").size(), 1u);
}

}  // namespace
}  // namespace ovrin::macos::macos_impl
