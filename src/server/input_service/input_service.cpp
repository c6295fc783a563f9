/*
 * Remembers which injected keys are down and turns overdue entries, or every entry at exit, into
 * key-up events. A sweep copies the table under its lock, then erases each due key and queues one
 * main-queue task for it. That task looks at the variant: a control code is translated to an input
 * key and goes to the key injector, a raw key goes to the event simulator. The table, the
 * simulator and the injector each have their own lock, and the table's lock is free again before a
 * release is queued. The clock is a replaceable function pointer, so press times and sweeps can
 * follow a test's time.
 */
#include "src/server/input_service/input_service.h"

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "libs/input_events/src/macos/simulate/simulate.h"
#include "libs/ovrin/src/macos/macos_impl/macos_impl.h"
#include "libs/port/main_queue/main_queue.h"
#include "libs/port/synthetic_input/synthetic_input.h"
#include "libs/qmz_common/src/helpers/utf8.h"
#include "libs/qmz_common/src/log/log.h"
#include "libs/qmz_common/src/log/log_throttle.h"

namespace libvantorel::server::input_service {

namespace {

constexpr const char* kLog = "libvantorel::server::input_service";
using ipc::InputKey;

// The low bit marks the kind of key before bucketing: raw keys are shifted left by one, control
// codes have the lowest bit of their hash flipped. The kind is widened to 64 bits before its
// shift, so none of its bits are lost: kind 4, code 123 gives 4 * 65536 + 123 = 262267, doubled to
// 524534. Colliding hashes do no harm, since the map still compares the variants themselves.
struct HeldKeyHash {
  std::size_t operator()(const HeldKey& key) const noexcept {
    if (const auto* raw = std::get_if<RawKey>(&key))
      return std::hash<std::uint64_t>{}((std::uint64_t{raw->kind} << 16 | raw->code) << 1);
    return std::hash<std::uint64_t>{}(std::get<ControlCode>(key).code) ^ 1;
  }
};

struct HeldKeys {
  std::mutex lock;
  std::unordered_map<HeldKey, timespec, HeldKeyHash> keys;
};
// Allocated once and deliberately not destroyed, so a thread or queued task still running during
// process exit finds a live table and mutex.
HeldKeys& KEYS_HELD_DOWN() {
  static auto& keys = *new HeldKeys();
  return keys;
}

// Monotonic time does not jump when the wall clock is set, which would otherwise release keys
// early or hold them too long.
timespec real_now() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}
std::atomic<MonotonicNow> g_now{&real_now};

// Both times become one nanosecond count before subtracting, so no borrow between seconds and
// nanoseconds is needed. From 5000 s to 5359.999 s the difference splits into 359 s and 999000000
// ns, giving 359000 + 999 = 359999 ms.
std::uint64_t elapsed_ms(const timespec& then, const timespec& now) {
  const auto ns = [](const timespec& t) {
    return static_cast<__int128>(t.tv_sec) * 1000000000 + t.tv_nsec;
  };
  const __int128 d = ns(now) - ns(then);
  if (d <= 0) return 0;  // a press "later" than now counts as just now
  const auto secs = static_cast<std::uint64_t>(d / 1000000000);
  const auto nanos = static_cast<std::uint64_t>(d % 1000000000);
  return secs * 1000 + nanos / 1000000;
}

template <std::size_t... I>
InputKey unit_key(std::size_t index, std::index_sequence<I...>) {
  InputKey key;
  ((index == I ? (void)key.base().template emplace<I>() : void()), ...);
  return key;
}

const std::unordered_map<std::uint32_t, InputKey>& CONTROL_KEY_TABLE() {
  // Runs once, on the first call; the language makes concurrent first callers wait until the map
  // is built.
  static const auto& table = *[] {
    // Code n (from 1) is the key at index n - 1 here.
    const std::array<std::size_t, 75> indices = {
        InputKey::index_of<"Alt">,        InputKey::index_of<"Backspace">,
        InputKey::index_of<"CapsLock">,   InputKey::index_of<"Control">,
        InputKey::index_of<"Delete">,     InputKey::index_of<"DownArrow">,
        InputKey::index_of<"End">,        InputKey::index_of<"Escape">,
        InputKey::index_of<"F1">,         InputKey::index_of<"F10">,
        InputKey::index_of<"F11">,        InputKey::index_of<"F12">,
        InputKey::index_of<"F2">,         InputKey::index_of<"F3">,
        InputKey::index_of<"F4">,         InputKey::index_of<"F5">,
        InputKey::index_of<"F6">,         InputKey::index_of<"F7">,
        InputKey::index_of<"F8">,         InputKey::index_of<"F9">,
        InputKey::index_of<"Home">,       InputKey::index_of<"LeftArrow">,
        InputKey::index_of<"Meta">,       InputKey::index_of<"Option">,
        InputKey::index_of<"PageDown">,   InputKey::index_of<"PageUp">,
        InputKey::index_of<"Return">,     InputKey::index_of<"RightArrow">,
        InputKey::index_of<"Shift">,      InputKey::index_of<"Space">,
        InputKey::index_of<"Tab">,        InputKey::index_of<"UpArrow">,
        InputKey::index_of<"Numpad0">,    InputKey::index_of<"Numpad1">,
        InputKey::index_of<"Numpad2">,    InputKey::index_of<"Numpad3">,
        InputKey::index_of<"Numpad4">,    InputKey::index_of<"Numpad5">,
        InputKey::index_of<"Numpad6">,    InputKey::index_of<"Numpad7">,
        InputKey::index_of<"Numpad8">,    InputKey::index_of<"Numpad9">,
        InputKey::index_of<"Cancel">,     InputKey::index_of<"Clear">,
        InputKey::index_of<"Alt">,        InputKey::index_of<"Pause">,
        InputKey::index_of<"Kana">,       InputKey::index_of<"Hangul">,
        InputKey::index_of<"Junja">,      InputKey::index_of<"Final">,
        InputKey::index_of<"Hanja">,      InputKey::index_of<"Kanji">,
        InputKey::index_of<"Convert">,    InputKey::index_of<"Select">,
        InputKey::index_of<"Print">,      InputKey::index_of<"Execute">,
        InputKey::index_of<"Snapshot">,   InputKey::index_of<"Insert">,
        InputKey::index_of<"Help">,       InputKey::index_of<"Sleep">,
        InputKey::index_of<"Separator">,  InputKey::index_of<"Scroll">,
        InputKey::index_of<"NumLock">,    InputKey::index_of<"RWin">,
        InputKey::index_of<"Apps">,       InputKey::index_of<"Multiply">,
        InputKey::index_of<"Add">,        InputKey::index_of<"Subtract">,
        InputKey::index_of<"Decimal">,    InputKey::index_of<"Divide">,
        InputKey::index_of<"Equals">,     InputKey::index_of<"NumpadEnter">,
        InputKey::index_of<"RightShift">, InputKey::index_of<"RightControl">,
        InputKey::index_of<"RightAlt">,
    };
    auto* t = new std::unordered_map<std::uint32_t, InputKey>();
    for (std::size_t i = 0; i < indices.size(); ++i) {
      // The position in the array is the code, so inserting or reordering a name shifts the codes
      // after it. Index 15 (F5) becomes code 16. The sequence stops before Layout, so only
      // alternatives declared ahead of it can be listed.
      t->emplace(static_cast<std::uint32_t>(i + 1),
                 unit_key(indices[i], std::make_index_sequence<InputKey::index_of<"Layout">>{}));
    }
    return t;
  }();
  return table;
}

std::mutex& SIM_INPUT_LOCK() {
  static auto& lock = *new std::mutex();
  return lock;
}

void simulate_key_release(const qelv::macos::simulate::SimEvent& event) {
  namespace sim = qelv::macos::simulate;
  // Held for the whole call, so simulated events do not interleave with other users of this lock.
  std::lock_guard lock(SIM_INPUT_LOCK());
  if (sim::SIM_TAP_LOCATION()) {
    (void)sim::simulate_event(event);  // the simulator logged a failure
    return;
  }
  if (std::holds_alternative<sim::KeyRelease>(event)) {
    // Static, so calls share one limit: a sweep over many raw keys logs this error once per 5
    // seconds instead of once per key.
    static qmz_common::LogThrottle throttle{std::chrono::seconds(5)};
    LOG_THROTTLED(throttle, qmz_common::log::Level::Error, kLog,
                  "Failed to inject macOS key-up: virtual input is not initialized");
  }
}

// Rejects control characters, the soft hyphen, line and direction marks, private-use ranges and
// noncharacters, which would garble a log line or show nothing. The last mask catches the final
// two code points of every plane, for example 0x1FFFE & 0xFFFE = 0xFFFE.
bool printable(char32_t c) {
  return !(c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0xAD || (c >= 0x2028 && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
           (c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000 || (c & 0xFFFE) == 0xFFFE);
}

}  // namespace

std::optional<InputKey> control_key(std::uint64_t code) {
  if (code >= LAYOUT_CODE_BASE) {
    std::uint64_t c = code - LAYOUT_CODE_BASE;
    // Checked while still 64 bits wide, so a huge code becomes 0 instead of being cut down to some
    // unrelated character.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0;
    return InputKey::make<"Layout">(static_cast<char32_t>(c));
  }
  const auto& table = CONTROL_KEY_TABLE();
  // The cast loses nothing, because codes from LAYOUT_CODE_BASE up have already returned.
  const auto it = table.find(static_cast<std::uint32_t>(code));
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::string key_debug_text(const InputKey& key) {
  std::string text(key.name());
  const auto* c = key.get_if<"Layout">();
  if (c == nullptr) {
    if (const auto* raw = key.get_if<"Raw">()) text += fmt::format("({})", *raw);
    return text;
  }
  text += "('";
  switch (*c) {
    case U'\'': text += "\\'"; break;
    case U'\\': text += "\\\\"; break;
    case U'\t': text += "\\t"; break;
    case U'\n': text += "\\n"; break;
    case U'\r': text += "\\r"; break;
    default:
      if (printable(*c))
        qmz_common::append_utf8(text, *c);
      else
        text += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*c));
  }
  text += "')";
  return text;
}

void record_key_state(const HeldKey& key, bool down) {
  auto& held = KEYS_HELD_DOWN();
  std::lock_guard lock(held.lock);
  // A repeated press overwrites the stored time and so restarts the timeout. Erasing a key that is
  // not held changes nothing.
  if (down)
    held.keys.insert_or_assign(key, g_now.load()());
  else
    held.keys.erase(key);
}

std::size_t held_key_count() {
  auto& held = KEYS_HELD_DOWN();
  std::lock_guard lock(held.lock);
  return held.keys.size();
}

std::size_t fix_key_down_timeout(bool at_exit) {
  std::vector<std::pair<HeldKey, timespec>> copy;
  {
    auto& held = KEYS_HELD_DOWN();
    std::lock_guard lock(held.lock);
    // A copy is needed because record_key_state takes the same non-recursive mutex for each due
    // key in the loop below.
    copy.assign(held.keys.begin(), held.keys.end());
  }
  const timespec now = g_now.load()();
  std::size_t queued = 0;
  for (auto& [key, pressed] : copy) {
    // The limit itself counts as due: 359999 ms stays, 360000 ms is released.
    if (!at_exit && elapsed_ms(pressed, now) < HELD_KEY_TIMEOUT_MS) continue;
    record_key_state(key, false);  // gone before its release is queued: released once
    // The task owns its copy of the key, since the vector is gone by the time the main queue may
    // run it.
    port::main_queue().async([key = key] { release_held_key_on_main(key); });
    ++queued;
  }
  return queued;
}

void fix_key_down_timeout_at_exit() {
  static std::atomic<bool> done{false};
  // The exchange lets exactly one caller through even when several threads exit together; the
  // others return at once without waiting for the releases.
  if (done.exchange(true)) return;
  fix_key_down_timeout(true);
  // The process ends right after this: the queued releases must have reached the
  // system by then, or the keys stay down after their client is gone.
  wait_for_released_keys();
  LOG_INFO(kLog, "fix_key_down_timeout_at_exit");
}

void wait_for_released_keys() {
  auto& queue = port::main_queue();
  // Blocking on the main queue from the main queue would wait for a task that cannot start until
  // this one returns.
  if (queue.is_main()) return;
  // What the releases posted may wait for a flush queued behind this task: the task
  // waited for sends it itself.
  (void)queue.sync_for(AT_EXIT_RELEASE_WAIT_MS, [] { port::synthetic_input().confirm(); });
}

void release_held_key_on_main(HeldKey key) {
  if (const auto* raw = std::get_if<RawKey>(&key)) {
    namespace sim = qelv::macos::simulate;
    simulate_key_release(sim::KeyRelease{sim::RawKey{raw->kind, raw->code}});
    return;
  }
  const auto input = control_key(std::get<ControlCode>(key).code);
  // A code without a key is dropped silently; the sweep has already taken it off the table, so it
  // is not tried again.
  if (!input) return;
  {
    auto& injector = ovrin::macos::macos_impl::KEY_INJECTOR();
    // Covers both fetching the injector and using it, and ends before the log line is formatted.
    std::lock_guard lock(injector.lock);
    (void)ovrin::macos::macos_impl::key_up(injector.get(), *input);
  }
  LOG_DEBUG(kLog, "Fixed {} timeout", key_debug_text(*input));
}

// Press times already stored are not converted, so swapping clocks while keys are held compares
// times from two different clocks.
void set_monotonic_clock(MonotonicNow now) { g_now.store(now ? now : &real_now); }

}  // namespace libvantorel::server::input_service
