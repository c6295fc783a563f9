// A process-wide object that the testing targets can renew: after forget(), the next
// get() makes a fresh one, as the first use in a new process would. Every object made
// stays allocated and reachable until the process ends, since a detached thread may
// still be using one. Only the testing seams include this.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

namespace qmz_common {

template <class T>
class Renewable {
 public:
  // `make` returns a new T; it runs at most once per renewal, under this object's lock.
  template <class Make>
  T& get(Make&& make) {
    if (T* current = current_.load(std::memory_order_acquire)) return *current;
    std::lock_guard lock(mutex_);
    if (T* current = current_.load(std::memory_order_acquire)) return *current;
    T* made = make();
    made_.push_back(made);
    current_.store(made, std::memory_order_release);
    return *made;
  }

  void forget() {
    std::lock_guard lock(mutex_);
    current_.store(nullptr, std::memory_order_release);
  }

 private:
  std::mutex mutex_;
  std::atomic<T*> current_{nullptr};
  std::vector<T*> made_;
};

}  // namespace qmz_common
