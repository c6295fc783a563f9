#include "libs/qmz_common/src/helpers/shared_mutex.h"

namespace qmz_common {

namespace {

// Threads take the slots in turn, so up to kSlots threads never share one.
std::size_t slot_of_this_thread() noexcept {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t mine =
      next.fetch_add(1, std::memory_order_relaxed) % SharedMutex::kSlots;
  return mine;
}

}  // namespace

// Readers and writers meet as in Dekker's algorithm: a reader counts itself, then
// looks for a writer; a writer announces itself, then looks for readers (all
// sequentially consistent), so at least one of the two sees the other.
void SharedMutex::lock_shared() noexcept {
  Slot& slot = slots_[slot_of_this_thread()];
  while (true) {
    slot.readers.fetch_add(1, std::memory_order_seq_cst);
    if (writer_.load(std::memory_order_seq_cst) == 0) return;
    leave(slot);
    writer_.wait(1, std::memory_order_seq_cst);
  }
}

void SharedMutex::unlock_shared() noexcept { leave(slots_[slot_of_this_thread()]); }

void SharedMutex::leave(Slot& slot) noexcept {
  if (slot.readers.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
      writer_.load(std::memory_order_seq_cst) != 0)
    slot.readers.notify_all();
}

void SharedMutex::lock() noexcept {
  writers_.lock();
  writer_.store(1, std::memory_order_seq_cst);
  for (Slot& slot : slots_) {
    std::uint32_t n;
    while ((n = slot.readers.load(std::memory_order_seq_cst)) != 0)
      slot.readers.wait(n, std::memory_order_seq_cst);
  }
}

void SharedMutex::unlock() noexcept {
  writer_.store(0, std::memory_order_seq_cst);
  writer_.notify_all();
  writers_.unlock();
}

}  // namespace qmz_common
