// A recording stand-in for the main queue, the displays, the event taps and the
// system log, for unit tests of desktop services. Constructing it installs it in
// place of all four; destroying it puts the real ones back.
//
// The queue is manual and runs in virtual time: nothing runs until the test calls
// run() or advance(). is_main() answers `main` (true by default); sync() runs its task
// at once, as the queue thread. Displays are scripted (name, capacity, tables, error
// codes) and a test triggers reconfiguration callbacks itself. Taps record their
// state; deliver() hands an event to the enabled tap and gives its answer.
// Synthetic input records every posted event with its location; new key events get
// `creation_flags` (per code); the layout is one of the tables "us", "fr", "de" (each
// with one dead key) or none, and the event source can be taken away.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "libs/port/displays/displays.h"
#include "libs/port/event_tap/event_tap.h"
#include "libs/port/main_queue/main_queue.h"
#include "libs/port/synthetic_input/synthetic_input.h"

namespace port::testing {

class FakeDesktop final : public MainQueue, public Displays, public EventTaps, public SyntheticInput {
 public:
  struct Display {
    DisplayId id = 0;
    std::string uuid;
    std::uint32_t capacity = 4;
    std::vector<float> red, green, blue;
    int get_error = 0;  // returned by get_gamma when not 0
    int set_error = 0;  // returned by set_gamma when not 0
    bool online = true;
  };

  FakeDesktop();
  ~FakeDesktop() override;
  FakeDesktop(const FakeDesktop&) = delete;
  FakeDesktop& operator=(const FakeDesktop&) = delete;

  // --- script and inspect ---
  // A display with an increasing ramp scaled by `scale` (tables of `capacity`).
  Display& add_display(DisplayId id, std::string uuid, std::uint32_t capacity = 4,
                       float scale = 1.0f);
  Display& display(DisplayId id);
  // True when every sample of the display's three tables is 0.
  bool dark(DisplayId id);
  // Calls the registered reconfiguration callbacks with Begin, then with `flags`.
  void reconfigure(DisplayId id, std::uint32_t flags);
  std::size_t reconfiguration_callbacks() const { return callbacks_.size(); }

  // Runs every task due now (and what they queue for now), in order.
  void run();
  // Moves virtual time forward by `ms`, running each task when its time comes.
  void advance(std::uint64_t ms);
  std::size_t pending() const { return tasks_.size(); }

  bool tap_fails = false;  // create() gives no tap
  int taps_created = 0;
  bool tap_exists() const { return tap_ != kNoEventTap; }
  bool tap_enabled() const { return tap_ != kNoEventTap && tap_enabled_; }
  // The enabled tap's answer (true passes); nothing when no tap takes the event.
  std::optional<bool> deliver(InputEvent event);

  struct Posted {
    SyntheticEvent event;
    TapLocation location;
  };
  std::vector<Posted> posted;
  bool has_event_source = true;
  bool key_event_fails = false;  // create_key_event() gives none
  std::map<std::uint16_t, std::uint64_t> creation_flags;
  std::pair<double, double> pointer{10, 20};
  // "us", "fr", "de" or empty (no layout).
  std::string layout = "us";
  int layout_reads = 0;  // calls of layout_output()
  int confirms = 0;

  int get_calls = 0, set_calls = 0, color_sync_restores = 0;
  std::vector<std::string> log;  // system log lines
  bool main = true;

  // --- MainQueue ---
  bool is_main() const override { return main; }
  void async(Task task) override;
  void after(std::uint64_t ms, Task task) override;
  void sync(const Task& task) override;
  bool sync_for(std::uint64_t ms, Task task) override;
  std::uint64_t now_ms() const override { return now_; }
  int watch_fd(int, Task) override { return 0; }
  void unwatch_fd(int) override {}

  // --- Displays ---
  std::vector<DisplayId> online() override;
  std::string uuid(DisplayId display) override;
  std::uint32_t gamma_capacity(DisplayId display) override;
  int get_gamma(DisplayId display, std::uint32_t capacity, float* red, float* green, float* blue,
                std::uint32_t* count) override;
  int set_gamma(DisplayId display, std::uint32_t count, const float* red, const float* green,
                const float* blue) override;
  void restore_color_sync() override { ++color_sync_restores; }
  void register_reconfiguration(DisplayReconfigurationCallback callback, void* user_data) override;
  void remove_reconfiguration(DisplayReconfigurationCallback callback, void* user_data) override;

  // --- SyntheticInput ---
  bool event_source() override { return has_event_source; }
  std::optional<SyntheticEvent> create_key_event(std::uint16_t code, bool down) override;
  std::optional<std::pair<double, double>> pointer_position() override;
  PostResult post(const SyntheticEvent& event, TapLocation location) override;
  void confirm() override { ++confirms; }
  std::optional<std::string> layout_id() override;
  std::optional<char32_t> layout_output(std::uint16_t code) override;

  // --- EventTaps ---
  EventTap create(std::uint64_t mask, EventTapCallback callback, void* user_data) override;
  void enable(EventTap tap, bool on) override;
  void release(EventTap tap) override;

 private:
  struct Timed {
    std::uint64_t due;
    std::uint64_t seq;
    Task task;
  };
  bool run_one(std::uint64_t until);

  std::uint64_t now_ = 1000000;
  std::uint64_t seq_ = 0;
  std::vector<Timed> tasks_;
  std::vector<Display> displays_;
  std::vector<std::pair<DisplayReconfigurationCallback, void*>> callbacks_;
  EventTap tap_ = kNoEventTap;
  bool tap_enabled_ = false;
  std::uint64_t tap_mask_ = 0;
  EventTapCallback tap_callback_ = nullptr;
  void* tap_user_ = nullptr;
};

}  // namespace port::testing
