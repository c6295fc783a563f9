/*
 * Turns a SimEvent into a port::SyntheticEvent and hands it to the platform, giving SimulateError
 * when no event could be made or no location is set. simulate_event reads the process-wide
 * settings and create_sim_cg_event picks a path by event type; key events alone go through the key
 * code table and the flag corrections. Key failures are counted per cause and logged at intervals,
 * while mouse and wheel failures return empty without a log line.
 */
#include "libs/input_events/src/macos/simulate/simulate.h"

#include <array>
#include <atomic>
#include <mutex>

#include "libs/port/event_tap/event_tap.h"
#include "libs/qmz_common/src/log/log.h"

namespace qelv::macos::simulate {

namespace {

constexpr const char* kLog = "qelv::macos::simulate";
constexpr std::uint16_t kNone = 0xFFFF;

// In Key order; 0xFFFF for the keys without a code.
constexpr std::array<std::uint16_t, kKeyCount> kKeyCodes = [] {
  std::array<std::uint16_t, kKeyCount> t{};
  // Value-initialised slots would read as code 0, which is the A key, so the keys from F21 on need
  // the marker written first.
  t.fill(kNone);
  constexpr std::uint16_t mapped[] = {
      58, 61, 51, 57, 59, 62, 117, 53,                  // Alt .. Escape
      125, 123, 124, 126, 119, 115, 121, 116,           // arrows, End Home PageDown PageUp
      55, 54, 56, 60, 36, 49, 48,                       // Meta .. Tab
      122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111,  // F1-F12
      105, 107, 113, 106, 64, 79, 80, 90,               // F13-F20
      18, 19, 20, 21, 23, 22, 26, 28, 25, 29, 27, 24, 50,  // digits, minus, equal, grave
      0, 11, 8, 2, 14, 3, 5, 4, 34, 38, 40, 37, 46, 45, 31, 35, 12, 15, 1, 17, 32, 9, 13, 7,
      16, 6,                                            // a-z
      33, 30, 41, 39, 42, 43, 47, 44,                   // punctuation
      10, 94, 93, 95, 104, 102,                         // ISO and JIS keys
      114, 71, 76, 78, 69, 67, 75, 65, 81,              // Help, keypad
      82, 83, 84, 85, 86, 87, 88, 89, 91, 92,           // keypad digits
      72, 73, 74, 63, 110,                              // volume, mute, fn, menu
  };
  // The table is positional, so a missing entry would shift every later key. Comparing the count
  // with F21's index (120) catches that, but not two swapped entries.
  static_assert(std::size(mapped) == static_cast<std::size_t>(Key::F21));
  for (std::size_t i = 0; i < std::size(mapped); ++i) t[i] = mapped[i];
  return t;
}();

struct Settings {
  std::mutex lock;
  SimSettings value;
};
// Never destroyed, so a thread still simulating during process exit finds a live mutex.
Settings& settings() {
  static auto& s = *new Settings();
  return s;
}

std::atomic<SteadyNow> g_clock{&std::chrono::steady_clock::now};

// One aggregated failure site.
struct Site {
  std::mutex lock;
  std::optional<std::chrono::steady_clock::time_point> last;
  std::uint64_t count = 0;
};

// Logs a site's first failure at once, then at most one line per 5 s with the number counted
// since. Failures at 0, 1, 2 and 5 s give a line with count 1 and one with count 3. A count that
// no later failure follows is never logged.
void report(Site& site, const std::string& text) {
  std::lock_guard lock(site.lock);
  ++site.count;
  const auto now = g_clock.load()();
  if (site.last && now - *site.last < std::chrono::seconds(5)) return;
  LOG_ERROR(kLog, "{} failures at this log site since last report; latest error: {}", site.count,
            text);
  site.last = now;
  site.count = 0;
}

// Per key event kind (0 press, 1 release): raw of another kind, no code, creation
// failed (raw), creation failed (mapped).
Site& site(int kind, int failure) {
  static auto& sites = *new std::array<std::array<Site, 4>, 2>();
  return sites[kind][failure];
}

// Codes 0 to 50 without Return (36) and Tab (48), plus the JIS yen (93) and underscore (94) keys.
bool text_key(std::uint16_t code) {
  return (code <= 50 && code != 36 && code != 48) || code == 93 || code == 94;
}

}  // namespace

std::optional<port::TapLocation> SIM_TAP_LOCATION() {
  auto& s = settings();
  std::lock_guard lock(s.lock);
  return s.value.tap_location;
}

bool SIM_EVENT_SOURCE() {
  auto& s = settings();
  std::lock_guard lock(s.lock);
  return s.value.event_source;
}

void sim_init(port::TapLocation location) {
  // Asked before the lock is taken, so readers of the settings don't wait on the platform call.
  const bool source = port::synthetic_input().event_source();
  auto& s = settings();
  std::lock_guard lock(s.lock);
  s.value.event_source = source;
  s.value.tap_location = location;
}

void set_sim_clock(SteadyNow now) { g_clock.store(now ? now : &std::chrono::steady_clock::now); }

std::optional<std::uint16_t> sim_key_to_mac_keycode(const SimKey& key) noexcept {
  if (const auto* k = std::get_if<Key>(&key)) {
    // The enum value is the index, unchecked: a Key cast from a number has to stay below
    // kKeyCount.
    const auto code = kKeyCodes[static_cast<std::size_t>(*k)];
    if (code == kNone) return std::nullopt;
    return code;
  }
  // Keeps the low 16 bits, so 0x10041 becomes 0x41. Unlike in the table, 0xFFFF is passed on here
  // as a code.
  if (const auto* n = std::get_if<Numeric>(&key)) return static_cast<std::uint16_t>(n->code & 0xFFFF);
  const auto& raw = std::get<RawKey>(key);
  if (raw.kind != kRawMacVirtualKeycode) return std::nullopt;
  return raw.code;
}

void clear_numeric_pad_flag(port::SyntheticEvent& event, std::uint16_t code) {
  if (!text_key(code) || (event.flags & port::kEventFlagNumericPad) == 0) return;
  LOG_DEBUG(kLog, "Clearing NumericPad flag from macOS text key event");
  event.flags &= ~port::kEventFlagNumericPad;
}

// Keeps only the bits in the mask of the key's group. For the left arrow (123), 0xA20100 &
// 0x5F0100 leaves 0x20100: 0x800000 and the numeric-pad bit 0x200000 are gone. Bits above the mask
// are dropped too.
void fix_function_key_flags(port::SyntheticEvent& event, std::uint16_t code) {
  std::uint64_t mask = 0;
  switch (code) {
    case 64: case 71: case 79: case 80: case 96: case 97: case 98: case 99: case 100: case 101:
    case 103: case 105: case 106: case 107: case 109: case 111: case 113: case 115: case 116:
    case 117: case 118: case 119: case 120: case 121: case 122: case 129: case 130: case 131:
    case 144: case 145:
      mask = 0x7F0100;
      break;
    case 114: mask = 0x3F0100; break;
    case 123: case 124: case 125: case 126: mask = 0x5F0100; break;
    default: break;
  }
  if (mask != 0) event.flags &= mask;
  // No code in the switch is a text key, so this can only change events that no mask touched.
  clear_numeric_pad_flag(event, code);
}

std::optional<port::SyntheticEvent> create_sim_cg_event(const SimEvent& event, bool source) {
  auto& input = port::synthetic_input();
  auto key_event = [&](const SimKey& key, bool down) -> std::optional<port::SyntheticEvent> {
    const int kind = down ? 0 : 1;
    const char* name = down ? "KeyPress" : "KeyRelease";
    const auto* raw = std::get_if<RawKey>(&key);
    // Checked before the conversion, which returns empty for this case and for a missing mapping
    // alike; the order keeps the two causes in separate sites.
    if (raw != nullptr && raw->kind != kRawMacVirtualKeycode) {
      report(site(kind, 0),
             fmt::format("Failed to convert macOS {}: raw key is not a MacVirtualKeycode", name));
      return std::nullopt;
    }
    const auto code = sim_key_to_mac_keycode(key);
    if (!code) {
      report(site(kind, 1), fmt::format("Failed to convert macOS {}: no macOS keycode mapping", name));
      return std::nullopt;
    }
    // Without a source the platform isn't asked, and the failure is counted in the same site as a
    // failed creation.
    auto created = source ? input.create_key_event(*code, down) : std::nullopt;
    if (!created) {
      report(site(kind, raw != nullptr ? 2 : 3),
             fmt::format("Failed to create macOS {}: CGEventCreateKeyboardEvent returned null", name));
      return std::nullopt;
    }
    // The function-key masks apply to releases only; a press loses at most the numeric-pad flag,
    // and only on a text key.
    if (down)
      clear_numeric_pad_flag(*created, *code);
    else
      fix_function_key_flags(*created, *code);
    return created;
  };
  auto mouse = [&](std::uint32_t type, double x, double y) -> std::optional<port::SyntheticEvent> {
    if (!source) return std::nullopt;
    port::SyntheticEvent e;
    e.kind = port::SyntheticEvent::Kind::Mouse;
    e.type = type;
    e.x = x;
    e.y = y;
    return e;
  };
  auto button = [&](Button b, bool down) -> std::optional<port::SyntheticEvent> {
    if (b != Button::Left && b != Button::Right) return std::nullopt;
    // A button event carries no position, so it happens where the pointer is now and fails when
    // that can't be read.
    const auto at = input.pointer_position();
    if (!at) return std::nullopt;
    const std::uint32_t type = b == Button::Left ? (down ? port::kEventLeftMouseDown : port::kEventLeftMouseUp)
                                                 : (down ? port::kEventRightMouseDown : port::kEventRightMouseUp);
    return mouse(type, at->first, at->second);
  };
  return std::visit(
      [&](const auto& e) -> std::optional<port::SyntheticEvent> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, KeyPress>) return key_event(e.key, true);
        if constexpr (std::is_same_v<T, KeyRelease>) return key_event(e.key, false);
        if constexpr (std::is_same_v<T, ButtonPress>) return button(e.button, true);
        if constexpr (std::is_same_v<T, ButtonRelease>) return button(e.button, false);
        if constexpr (std::is_same_v<T, MouseMove>) return mouse(port::kEventMouseMoved, e.x, e.y);
        if constexpr (std::is_same_v<T, Wheel>) {
          // A delta outside 32 bits fails the event instead of being narrowed, which would turn
          // 2^31 into a negative scroll.
          auto fits = [](std::int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; };
          if (!source || !fits(e.delta_x) || !fits(e.delta_y)) return std::nullopt;
          port::SyntheticEvent s;
          s.kind = port::SyntheticEvent::Kind::Scroll;
          s.wheel1 = static_cast<std::int32_t>(e.delta_y);
          s.wheel2 = static_cast<std::int32_t>(e.delta_x);
          return s;
        }
      },
      event);
}

std::variant<port::PostResult, SimulateError> simulate_event(const SimEvent& event) {
  const auto location = SIM_TAP_LOCATION();
  auto created = create_sim_cg_event(event, SIM_EVENT_SOURCE());
  // The location is checked after creation, so a key event that can't be made is still counted
  // when no location is set.
  if (!created || !location) return SimulateError{};
  const auto result = port::synthetic_input().post(*created, *location);
  const bool key = std::holds_alternative<KeyPress>(event) || std::holds_alternative<KeyRelease>(event);
  if (key)
    LOG_TRACE(kLog, "macOS CGEventPost returned for {} at {}; delivery is unconfirmed",
              std::holds_alternative<KeyPress>(event) ? "KeyPress" : "KeyRelease",
              port::tap_location_name(*location));
  return result;
}

}  // namespace qelv::macos::simulate
