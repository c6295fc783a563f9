// The displays of the machine and their gamma transfer tables, as privacy mode needs
// them: the online displays, a stable text naming each one across reconfigurations,
// reading and writing its red, green and blue tables, a reset to the system's own
// tables, and a callback on reconfiguration.
//
// The work runs on the main queue (libs/port/main_queue): a call from another thread
// waits for it there. The callback runs on the queue too, outside any call. The back-end is the X server at $DISPLAY
// (libs/port/x11, a module loaded on first use); without one there are no displays.
// Tests replace it (libs/port/fake_desktop).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace port {

using DisplayId = std::uint32_t;

// Reconfiguration flags: before a change, then after it, per display.
inline constexpr std::uint32_t kDisplayBeginConfigurationFlag = 0x1;
inline constexpr std::uint32_t kDisplaySetModeFlag = 0x8;
inline constexpr std::uint32_t kDisplayAddFlag = 0x10;
inline constexpr std::uint32_t kDisplayRemoveFlag = 0x20;
// Not one display's change: the display system itself went away, every display with
// it. Given once per loss, with display 0 and no Begin call before it.
inline constexpr std::uint32_t kDisplaySystemLostFlag = 0x80000000;

using DisplayReconfigurationCallback = void (*)(DisplayId display, std::uint32_t flags,
                                                void* user_data);

class Displays {
 public:
  virtual ~Displays() = default;
  // The displays that show something now, in a stable order.
  virtual std::vector<DisplayId> online() = 0;
  // A text naming the display across reconfigurations; empty when it cannot be read.
  virtual std::string uuid(DisplayId display) = 0;
  // Entries of each of the display's tables; 0 when it has none.
  virtual std::uint32_t gamma_capacity(DisplayId display) = 0;
  // Reads up to `capacity` samples per channel (0.0 to 1.0) and the count read;
  // 0 on success, else an error code.
  virtual int get_gamma(DisplayId display, std::uint32_t capacity, float* red, float* green,
                        float* blue, std::uint32_t* count) = 0;
  // Writes `count` samples per channel; 0 on success (checked), else an error code.
  virtual int set_gamma(DisplayId display, std::uint32_t count, const float* red,
                        const float* green, const float* blue) = 0;
  // Resets every display to the system's own tables.
  virtual void restore_color_sync() = 0;
  virtual void register_reconfiguration(DisplayReconfigurationCallback callback,
                                        void* user_data) = 0;
  virtual void remove_reconfiguration(DisplayReconfigurationCallback callback,
                                      void* user_data) = 0;
};

// The process's displays.
Displays& displays();

}  // namespace port
