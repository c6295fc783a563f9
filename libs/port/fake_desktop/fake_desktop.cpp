/*
 * Plays the main queue, displays, event taps and synthetic input in one object that the test
 * drives. Queued tasks wait in an unsorted list with a due time and a sequence number; run() and
 * advance() both go through run_one(), which picks the earliest and moves the virtual clock.
 * Display calls work on scripted tables, the tap is a single slot that deliver() feeds, and posted
 * input is only recorded. The state has no lock, so the test must keep calls from overlapping.
 */
#include "libs/port/fake_desktop/fake_desktop.h"

#include <algorithm>
#include <stdexcept>

#include "libs/port/system_log/system_log.h"
#include "libs/port/fake_desktop/seams.h"

namespace port::testing {

// The replacement slots are process-wide, so only one instance should live at a time: a second
// would take over the slots, and destroying either would empty them for both.
FakeDesktop::FakeDesktop() {
  replace_main_queue(this);
  replace_displays(this);
  replace_event_taps(this);
  replace_synthetic_input(this);
  set_system_log_sink([this](std::string_view line) { log.emplace_back(line); });
}

FakeDesktop::~FakeDesktop() {
  // The sink captures `this`, so it is removed before the members, `log` among them, are
  // destroyed.
  set_system_log_sink({});
  replace_synthetic_input(nullptr);
  replace_event_taps(nullptr);
  replace_displays(nullptr);
  replace_main_queue(nullptr);
}

FakeDesktop::Display& FakeDesktop::add_display(DisplayId id, std::string uuid,
                                               std::uint32_t capacity, float scale) {
  Display d{id, std::move(uuid), capacity};
  for (std::uint32_t i = 0; i < capacity; ++i) {
    // Counting from i + 1 keeps the first sample above 0 for a positive scale, so a new display is
    // not dark(). Capacity 4 and scale 1 give red 0.25, 0.5, 0.75, 1.0, with green half and blue a
    // quarter of that.
    const float v = scale * static_cast<float>(i + 1) / static_cast<float>(capacity);
    d.red.push_back(v);
    d.green.push_back(v * 0.5f);
    d.blue.push_back(v * 0.25f);
  }
  displays_.push_back(std::move(d));
  // The reference points into a vector: adding another display may invalidate it.
  return displays_.back();
}

FakeDesktop::Display& FakeDesktop::display(DisplayId id) {
  for (auto& d : displays_)
    if (d.id == id) return d;
  throw std::out_of_range("no such fake display");
}

bool FakeDesktop::dark(DisplayId id) {
  const auto& d = display(id);
  auto zero = [](const std::vector<float>& t) {
    // Empty tables count as zero, so a display of capacity 0 is dark.
    return std::ranges::all_of(t, [](float v) { return v == 0.0f; });
  };
  return zero(d.red) && zero(d.green) && zero(d.blue);
}

void FakeDesktop::reconfigure(DisplayId id, std::uint32_t flags) {
  // Iterates over a copy, so a callback may register or remove callbacks meanwhile; one removed
  // during the Begin round still gets the second call.
  const auto callbacks = callbacks_;
  for (const auto& [callback, user] : callbacks) callback(id, kDisplayBeginConfigurationFlag, user);
  for (const auto& [callback, user] : callbacks) callback(id, flags, user);
}

void FakeDesktop::async(Task task) { tasks_.push_back({now_, seq_++, std::move(task)}); }

void FakeDesktop::after(std::uint64_t ms, Task task) {
  tasks_.push_back({now_ + ms, seq_++, std::move(task)});
}

void FakeDesktop::sync(const Task& task) {
  const bool was = main;
  // Code in the task sees is_main() as true; the former value is put back afterwards, so nested
  // calls and a test playing another thread both work.
  main = true;
  task();
  main = was;
}

// The time limit is ignored, since the task runs to its end at once.
bool FakeDesktop::sync_for(std::uint64_t, Task task) {
  sync(task);
  return true;
}

bool FakeDesktop::run_one(std::uint64_t until) {
  auto next = tasks_.end();
  // Takes the smallest (due, seq) pair among the tasks due by `until`: tasks for the same
  // millisecond run in the order they were queued.
  for (auto it = tasks_.begin(); it != tasks_.end(); ++it)
    if (it->due <= until && (next == tasks_.end() || std::pair(it->due, it->seq) < std::pair(next->due, next->seq)))
      next = it;
  if (next == tasks_.end()) return false;
  now_ = std::max(now_, next->due);
  // The task is moved out and erased before it runs, because it may queue others, and growing the
  // vector would invalidate `next`.
  Task task = std::move(next->task);
  tasks_.erase(next);
  const bool was = main;
  main = true;
  task();
  main = was;
  return true;
}

// The clock stands still here, so a task that always queues another for now keeps this loop going
// for ever.
void FakeDesktop::run() {
  while (run_one(now_)) {
  }
}

void FakeDesktop::advance(std::uint64_t ms) {
  // The end is fixed first, and tasks queued on the way count too: in advance(10), a task at +3
  // that calls after(4) has its successor run at +7 in the same call.
  const std::uint64_t until = now_ + ms;
  while (run_one(until)) {
  }
  now_ = until;
}

std::optional<bool> FakeDesktop::deliver(InputEvent event) {
  if (tap_ == kNoEventTap || tap_callback_ == nullptr) return std::nullopt;
  // The two "disabled" notices skip the enabled and mask tests: their type numbers are far above
  // 63 and have no bit in the mask. The same limit keeps the shift below within 64 bits.
  const bool notice = event.type == kEventTapDisabledByTimeout || event.type == kEventTapDisabledByUserInput;
  if (!notice && (!tap_enabled_ || event.type >= 64 || (tap_mask_ & (std::uint64_t{1} << event.type)) == 0))
    return std::nullopt;
  return tap_callback_(event, tap_user_);
}

std::vector<DisplayId> FakeDesktop::online() {
  std::vector<DisplayId> ids;
  for (const auto& d : displays_)
    if (d.online) ids.push_back(d.id);
  return ids;
}

std::string FakeDesktop::uuid(DisplayId id) {
  for (const auto& d : displays_)
    if (d.id == id && d.online) return d.uuid;
  return {};
}

std::uint32_t FakeDesktop::gamma_capacity(DisplayId id) {
  for (const auto& d : displays_)
    if (d.id == id && d.online) return d.capacity;
  return 0;
}

int FakeDesktop::get_gamma(DisplayId id, std::uint32_t capacity, float* red, float* green,
                           float* blue, std::uint32_t* count) {
  ++get_calls;
  *count = 0;
  auto& d = display(id);
  if (d.get_error != 0) return d.get_error;
  // The stored table's size is used, not `capacity` of the display, because set_gamma() may have
  // stored another length.
  const auto n = std::min<std::size_t>(capacity, d.red.size());
  std::copy_n(d.red.begin(), n, red);
  std::copy_n(d.green.begin(), n, green);
  std::copy_n(d.blue.begin(), n, blue);
  *count = static_cast<std::uint32_t>(n);
  return 0;
}

int FakeDesktop::set_gamma(DisplayId id, std::uint32_t count, const float* red, const float* green,
                           const float* blue) {
  ++set_calls;
  auto& d = display(id);
  if (d.set_error != 0) return d.set_error;
  d.red.assign(red, red + count);
  d.green.assign(green, green + count);
  d.blue.assign(blue, blue + count);
  return 0;
}

void FakeDesktop::register_reconfiguration(DisplayReconfigurationCallback callback, void* user) {
  callbacks_.emplace_back(callback, user);
}

void FakeDesktop::remove_reconfiguration(DisplayReconfigurationCallback callback, void* user) {
  // Removes every equal pair, so one call undoes repeated registrations of the same callback and
  // user data.
  std::erase(callbacks_, std::pair{callback, user});
}

EventTap FakeDesktop::create(std::uint64_t mask, EventTapCallback callback, void* user) {
  if (tap_fails) return kNoEventTap;
  ++taps_created;
  // The handle is the running count, so the first tap is 1 and differs from kNoEventTap. A new tap
  // takes over the single slot, after which enable() and release() ignore the older handle.
  tap_ = static_cast<EventTap>(taps_created);
  tap_enabled_ = true;
  tap_mask_ = mask;
  tap_callback_ = callback;
  tap_user_ = user;
  return tap_;
}

void FakeDesktop::enable(EventTap tap, bool on) {
  if (tap == tap_ && tap != kNoEventTap) tap_enabled_ = on;
}

void FakeDesktop::release(EventTap tap) {
  if (tap != tap_) return;
  tap_ = kNoEventTap;
  tap_enabled_ = false;
  tap_callback_ = nullptr;
}

std::optional<SyntheticEvent> FakeDesktop::create_key_event(std::uint16_t code, bool down) {
  if (!has_event_source || key_event_fails) return std::nullopt;
  SyntheticEvent event;
  event.code = code;
  event.down = down;
  if (const auto it = creation_flags.find(code); it != creation_flags.end()) event.flags = it->second;
  return event;
}

std::optional<std::pair<double, double>> FakeDesktop::pointer_position() {
  if (!has_event_source) return std::nullopt;
  return pointer;
}

PostResult FakeDesktop::post(const SyntheticEvent& event, TapLocation location) {
  // Recorded before the outcome is known, so a key without a platform keycode appears in `posted`
  // although the result reports failure.
  posted.push_back({event, location});
  if (event.kind != SyntheticEvent::Kind::Key) return {true, std::nullopt};
  const auto keycode = platform_keycode(event.code);
  return {keycode.has_value(), keycode};
}

std::optional<std::string> FakeDesktop::layout_id() {
  if (layout.empty()) return std::nullopt;
  return layout;
}

namespace {

// Unshifted output of the letter and punctuation keys per layout (0: none; 1: a dead key).
// Index: virtual key code 0..50.
constexpr char32_t kUs[51] = {
    U'a', U's', U'd', U'f', U'h', U'g', U'z', U'x', U'c', U'v', U'§', U'b', U'q', U'w', U'e',
    U'r', U'y', U't', U'1', U'2', U'3', U'4', U'6', U'5', U'=', U'9', U'7', U'-', U'8', U'0',
    U']', U'o', U'u', U'[', U'i', U'p', U'\r', U'l', U'j', U'\'', U'k', U';', U'\\', U',', U'/',
    U'n', U'm', U'.', U'\t', U' ', 1};  // ` is dead here, as on the international layout
constexpr char32_t kFr[51] = {
    U'q', U's', U'd', U'f', U'h', U'g', U'w', U'x', U'c', U'v', U'<', U'b', U'a', U'z', U'e',
    U'r', U'y', U't', U'&', U'é', U'"', U'\'', U'-', U'(', U'=', U'ç', U'è', U')', U'_', U'à',
    U'$', U'o', U'u', 1,    U'i', U'p', U'\r', U'l', U'j', U'ù', U'k', U'm', U'*', U';', U'!',
    U'n', U',', U':', U'\t', U' ', U'²'};
constexpr char32_t kDe[51] = {
    U'a', U's', U'd', U'f', U'h', U'g', U'y', U'x', U'c', U'v', U'<', U'b', U'q', U'w', U'e',
    U'r', U'z', U't', U'1', U'2', U'3', U'4', U'6', U'5', 1,    U'9', U'7', U'ß', U'8', U'0',
    U'+', U'o', U'u', U'ü', U'i', U'p', U'\r', U'l', U'j', U'ä', U'k', U'ö', U'#', U',', U'-',
    U'n', U'm', U'.', U'\t', U' ', U'^'};

}  // namespace

std::optional<char32_t> FakeDesktop::layout_output(std::uint16_t code) {
  ++layout_reads;
  const char32_t* table = layout == "us" ? kUs : layout == "fr" ? kFr : layout == "de" ? kDe : nullptr;
  // Both markers, 0 and 1, give no output, and the range test must come before the index. Code 0
  // gives 'a' on "us" and 'q' on "fr"; code 33 is the dead key on "fr" and gives nothing.
  if (table == nullptr || code > 50 || table[code] <= 1) return std::nullopt;
  return table[code];
}

}  // namespace port::testing
