// A reader-writer lock whose readers scale across cores: each reader counts itself in
// one of kSlots counters on cache lines of their own (the slot is chosen once per
// thread), so readers on different cores write no common cache line. A writer
// announces itself, then waits until every counter has drained; readers that arrive
// while a writer is announced step back and wait for it, so writers are not starved.
//
// As with any writer-preferring lock, a thread must not take the read lock twice
// (a writer waiting in between would deadlock it), and a read lock is released on the
// thread that took it. Waiting blocks (futex-backed atomic waits), it does not spin.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

namespace qmz_common {

class SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock_shared() noexcept;
  void unlock_shared() noexcept;
  void lock() noexcept;
  void unlock() noexcept;

  static constexpr std::size_t kSlots = 16;

 private:
  struct alignas(64) Slot {
    std::atomic<std::uint32_t> readers{0};
  };
  void leave(Slot& slot) noexcept;

  std::array<Slot, kSlots> slots_;
  alignas(64) std::atomic<std::uint32_t> writer_{0};  // 1 while a writer holds or waits
  std::mutex writers_;
};

}  // namespace qmz_common
