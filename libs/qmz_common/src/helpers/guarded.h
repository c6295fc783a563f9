// A value behind its own reader-writer lock, for process-wide state.
//
// Critical sections run under noexcept wrappers: a section that throws terminates
// the process, which is how a poisoned lock is treated. Never call read() twice
// nested on one thread: the lock prefers writers, so a writer waiting in between
// would deadlock it. The lock's readers scale across cores (SharedMutex), as the
// process-wide values are read on every path and written rarely.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "libs/qmz_common/src/helpers/shared_mutex.h"

namespace qmz_common {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  // A copy of the value, taken under the read lock.
  T get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }

  template <class F>
  auto read(F&& f) const noexcept -> decltype(f(std::declval<const T&>())) {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(std::as_const(value_));
  }

  template <class F>
  auto write(F&& f) noexcept -> decltype(f(std::declval<T&>())) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(value_);
  }

  void set(T value) noexcept {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }

  SharedMutex& mutex() const noexcept { return mutex_; }
  // Direct access for code that holds mutex() itself.
  T& unlocked() noexcept { return value_; }
  const T& unlocked() const noexcept { return value_; }

 private:
  mutable SharedMutex mutex_;
  T value_{};
};

}  // namespace qmz_common
