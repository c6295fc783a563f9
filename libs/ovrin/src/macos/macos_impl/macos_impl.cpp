#include "libs/ovrin/src/macos/macos_impl/macos_impl.h"

#include <array>
#include <chrono>

#include "libs/port/main_queue/main_queue.h"
#include "libs/qmz_common/src/log/log.h"
#include "libs/qmz_common/src/log/log_throttle.h"

namespace ovrin::macos::macos_impl {

namespace {

constexpr const char* kLog = "ovrin::macos::macos_impl";
constexpr std::uint16_t N = kNoKeyCode;

// In InputKey order, up to RightAlt.
constexpr std::array<std::uint16_t, 80> kNamedCodes = {
    58,  51,  57,  55,  59,  117, 125, 119, 53,  122,  // Alt .. F1
    109, 103, 111, 120, 99,  118, 96,  97,  98,  100,  // F10 F11 F12 F2 .. F8
    101, 115, 123, 55,  58,  121, 116, 36,  124, 56,   // F9 Home LeftArrow Meta Option PageDown PageUp Return RightArrow Shift
    49,  55,  48,  126, 55,  82,  83,  84,  85,  86,   // Space Super Tab UpArrow Windows Numpad0..4
    87,  88,  89,  91,  92,  N,   71,  N,   N,   N,    // Numpad5..9 Cancel Clear Pause Kana Hangul
    N,   N,   N,   N,   N,   N,   N,   N,   105, N,    // Junja Final Hanja Kanji Convert Select Print Execute Snapshot Insert
    114, N,   N,   72,  73,  74,  N,   71,  54,  N,    // Help Sleep Separator VolumeUp VolumeDown Mute Scroll NumLock RWin Apps
    67,  69,  78,  65,  75,  81,  76,  60,  62,  61,   // Multiply Add Subtract Decimal Divide Equals NumpadEnter RightShift RightControl RightAlt
};
static_assert(InputKey::index_of<"RightAlt"> == 79 && InputKey::index_of<"Layout"> == 80);

// "'" (39) to "z" (122).
constexpr std::array<std::uint16_t, 84> kUsPositions = [] {
  std::array<std::uint16_t, 84> t{};
  t.fill(N);
  auto set = [&](char c, std::uint16_t code) { t[static_cast<unsigned char>(c) - 39] = code; };
  set('\'', 39); set(',', 43); set('-', 27); set('.', 47); set('/', 44);
  set('0', 29); set('1', 18); set('2', 19); set('3', 20); set('4', 21); set('5', 23);
  set('6', 22); set('7', 26); set('8', 28); set('9', 25); set(';', 41); set('=', 24);
  set('[', 33); set('\\', 42); set(']', 30); set('`', 50);
  constexpr std::uint16_t letters[26] = {0,  11, 8,  2,  14, 3,  5,  4,  34, 38, 40, 37, 46,
                                         45, 31, 35, 12, 15, 1,  17, 32, 9,  13, 7,  16, 6};
  for (int i = 0; i < 26; ++i) set(static_cast<char>('a' + i), letters[i]);
  return t;
}();

bool us_first(char32_t c) {
  return (c >= U'0' && c <= U'9') || c == U'-' || c == U'.' || c == U'/' || c == U'=';
}

// The F11 key keeps the flags it was created with when no flags are asked for.
constexpr std::uint16_t kF11 = 103;

}  // namespace

std::uint16_t named_key_code(std::size_t index) noexcept {
  return index < kNamedCodes.size() ? kNamedCodes[index] : N;
}

std::uint16_t us_key_position(char32_t c) noexcept {
  if (c < 39 || c > 122) return N;
  return kUsPositions[c - 39];
}

KeyInjector new_key_injector() {
  KeyInjector injector;
  // The platform has no double-click interval to ask for: the default stays.
  injector.event_source = port::synthetic_input().event_source();
  return injector;
}

std::uint16_t key_to_mac_keycode(KeyInjector& injector, const InputKey& key) {
  if (const auto* raw = key.get_if<"Raw">()) return *raw;
  if (const auto* c = key.get_if<"Layout">()) return char_to_mac_keycode(injector, *c);
  return named_key_code(key.index());
}

std::uint16_t char_to_mac_keycode(KeyInjector& injector, char32_t c) {
  if (us_first(c)) return us_key_position(c);
  auto& input = port::synthetic_input();
  if (const auto id = input.layout_id(); id && id->size() <= 255) {
    auto it = injector.layout_maps.find(*id);
    if (it == injector.layout_maps.end())
      it = injector.layout_maps.emplace(*id, build_keyboard_map(input, *id)).first;
    if (const auto hit = it->second.find(c); hit != it->second.end()) return hit->second;
  }
  return us_key_position(c);
}

std::map<char32_t, std::uint16_t> build_keyboard_map(port::SyntheticInput& layout,
                                                     const std::string& id) {
  LOG_INFO(kLog, "Create keyboard map for {}", id);
  std::map<char32_t, std::uint16_t> map;
  for (std::uint16_t k = 0; k < 128; ++k)
    if (const auto c = layout.layout_output(k)) map[*c] = k;  // a later code wins
  return map;
}

std::optional<KeyUpResult> key_up(KeyInjector& injector, const InputKey& key) {
  // The platform work belongs to the main queue: from another thread it is one hop
  // there, not one per platform call.
  auto& queue = port::main_queue();
  if (!queue.is_main()) {
    std::optional<KeyUpResult> result;
    queue.sync([&] { result = key_up(injector, key); });
    return result;
  }
  using qmz_common::log::Level;
  static qmz_common::LogThrottle unmapped{std::chrono::seconds(5)};
  static qmz_common::LogThrottle no_source{std::chrono::seconds(5)};
  static qmz_common::LogThrottle not_created{std::chrono::seconds(5)};
  const std::uint16_t code = key_to_mac_keycode(injector, key);
  if (code == N)
    LOG_THROTTLED(unmapped, Level::Error, kLog, "Cannot map macOS Ovrin key-up to a keycode");
  if (!injector.event_source) {
    LOG_THROTTLED(no_source, Level::Error, kLog,
                  "Failed to inject macOS Ovrin key-up: event source is not initialized");
    return std::nullopt;
  }
  auto event = port::synthetic_input().create_key_event(code, false);
  if (!event) {
    LOG_THROTTLED(not_created, Level::Error, kLog,
                  "Failed to inject macOS Ovrin key-up: could not create keyboard event");
    return std::nullopt;
  }
  const auto posted = post_key_event(injector.modifier_flags, injector.keep_flags, *event, code);
  return KeyUpResult{code, posted.keycode};
}

port::PostResult post_key_event(std::uint64_t flags, bool keep, port::SyntheticEvent& event,
                                std::uint16_t code) {
  if (!keep && !(code == kF11 && flags == 0)) event.flags = flags;
  event.user_data = kInjectionMarker;
  return port::synthetic_input().post(event, port::TapLocation::HID);
}

GuardedInjector& KEY_INJECTOR() {
  // Leaked: releases queued at exit may still use it.
  static auto& injector = *new GuardedInjector();
  return injector;
}

}  // namespace ovrin::macos::macos_impl
