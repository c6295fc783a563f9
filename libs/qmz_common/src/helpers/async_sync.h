// Synchronisation for coroutines on any runtime and any thread, which Asio lacks:
//
//   AsyncSemaphore  counting, FIFO (waiters take permits in arrival order), a timed
//                   acquire, and close (every waiter and later acquire then fails with
//                   "semaphore closed")
//   AsyncLocked<T>  a value behind an asynchronous FIFO mutex
//   Watch           one value with versions: senders replace it, each receiver waits
//                   for a version it has not seen; once no sender is left, a receiver
//                   that has seen everything gets "channel closed"
//
// A waiting coroutine is resumed on its own executor. Waits honour the coroutine's
// cancellation (Asio's per-operation cancellation): a cancelled wait takes nothing and
// throws the operation-aborted error, as Asio's own operations do. Coroutines that
// share one of these across the threads of a multi-threaded runtime run on strands
// (a cancellation signal and the operation it cancels must not race).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "libs/qmz_common/src/helpers/async.h"

namespace qmz_common {

namespace detail {

// A move-only completion handler behind a plain interface (Asio 1.81's
// any_completion_handler recurses when it is handed an lvalue of itself).
struct WaitHandler {
  virtual ~WaitHandler() = default;
  virtual void complete(boost::system::error_code ec) = 0;
};
template <class H>
struct WaitHandlerOf final : WaitHandler {
  explicit WaitHandlerOf(H h) : handler(std::move(h)) {}
  void complete(boost::system::error_code ec) override { std::move(handler)(ec); }
  H handler;
};

struct Waiter {
  std::unique_ptr<WaitHandler> handler;
  asio::any_io_executor executor;
  bool done = false;  // under the list's mutex
};

// The suspended coroutines of one primitive, behind that primitive's mutex.
struct WaitList {
  std::mutex mutex;
  std::deque<std::shared_ptr<Waiter>> waiters;

  // Under mutex: the first waiter, marked done, or null.
  std::shared_ptr<Waiter> pop();
  // Under mutex: all waiters, marked done.
  std::deque<std::shared_ptr<Waiter>> take_all();
};

// Resumes a waiter taken out of its list (call without the lock held).
void wake(const std::shared_ptr<Waiter>& waiter, boost::system::error_code ec = {});
// Takes the waiter out of its list and resumes it with `ec`, unless it was woken.
void cancel_waiter(const std::shared_ptr<WaitList>& list, const std::weak_ptr<Waiter>& waiter,
                   boost::system::error_code ec);

// Suspends the calling coroutine on `list`. `ready` runs under the mutex first: a code
// completes the call at once with it, nothing queues the caller until a wake(). A
// deadline completes a queued wait with asio::error::timed_out.
template <class Ready>
Task<boost::system::error_code> wait_in(std::shared_ptr<WaitList> list, Ready ready,
                                        std::optional<SteadyClock::time_point> until = std::nullopt) {
  auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>();
  waiter->executor = executor;
  std::optional<asio::steady_timer> timer;
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  const auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(list->mutex);
        if (const std::optional<boost::system::error_code> now = ready()) {
          lock.unlock();
          asio::post(executor, [h = std::move(handler), code = *now]() mutable { std::move(h)(code); });
          return;
        }
        const std::weak_ptr<Waiter> weak = waiter;
        if (slot.is_connected())
          slot.assign([list, weak](asio::cancellation_type) {
            cancel_waiter(list, weak, asio::error::operation_aborted);
          });
        waiter->handler = std::make_unique<WaitHandlerOf<decltype(handler)>>(std::move(handler));
        list->waiters.push_back(waiter);
        lock.unlock();
        if (until) {
          timer.emplace(executor, *until);
          timer->async_wait([list, weak](boost::system::error_code e) {
            if (!e) cancel_waiter(list, weak, asio::error::timed_out);
          });
        }
      },
      token);
  if (timer) timer->cancel();
  co_return ec;
}

[[noreturn]] void throw_aborted();

// Waits on `list` until `pred` (run under its mutex) holds; a cancelled wait throws.
template <class Pred>
Task<void> wait_until(std::shared_ptr<WaitList> list, Pred pred) {
  for (;;) {
    bool met = false;
    const auto ec = co_await wait_in(list, [&]() -> std::optional<boost::system::error_code> {
      if (!pred()) return std::nullopt;
      met = true;
      return boost::system::error_code();
    });
    if (ec == asio::error::operation_aborted) throw_aborted();
    if (met) co_return;
  }
}

// Resumes every waiter of `list` (call without its lock held).
void wake_all(WaitList& list);

}  // namespace detail

class AsyncSemaphore {
  struct State;

 public:
  explicit AsyncSemaphore(std::size_t permits);
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Held permits, given back when it is dropped unless forget() was called.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : state_(std::move(o.state_)), count_(std::exchange(o.count_, 0)) {}
    Permit& operator=(Permit&& o) noexcept;
    ~Permit();
    // Keeps the permits out of the semaphore; whoever forgot them calls release().
    std::size_t forget() noexcept { state_.reset(); return std::exchange(count_, 0); }

   private:
    friend class AsyncSemaphore;
    Permit(std::shared_ptr<State> state, std::size_t count) : state_(std::move(state)), count_(count) {}
    std::shared_ptr<State> state_;
    std::size_t count_ = 0;
  };

  // One permit; "semaphore closed" (BrokenPipe) once closed.
  Task<Result<Permit>> acquire();
  // The same, or deadline_elapsed() when `deadline` passes first.
  Task<Result<Permit>> acquire_until(SteadyClock::time_point deadline);

  void release(std::size_t permits);
  void close();
  bool is_closed() const;
  std::size_t available() const;

 private:
  Task<Result<Permit>> acquire_impl(std::optional<SteadyClock::time_point> deadline);
  std::shared_ptr<State> state_;
};

// A value behind an asynchronous FIFO mutex; the guard holds the lock.
template <class T>
class AsyncLocked {
 public:
  AsyncLocked() : gate_(1) {}
  explicit AsyncLocked(T value) : gate_(1), value_(std::move(value)) {}

  class Guard {
   public:
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }

   private:
    friend class AsyncLocked;
    Guard(AsyncSemaphore::Permit permit, T* value) : permit_(std::move(permit)), value_(value) {}
    AsyncSemaphore::Permit permit_;
    T* value_;
  };

  Task<Guard> lock() {
    auto permit = co_await gate_.acquire();  // never closed
    co_return Guard(std::move(*permit), &value_);
  }

 private:
  AsyncSemaphore gate_;
  T value_;
};

// A watched value; make_watch() gives the first sender and the first receiver.
template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

namespace detail {
template <class T>
struct WatchState : WaitList {
  explicit WatchState(T v) : value(std::move(v)) {}
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 0;
};
}  // namespace detail

inline constexpr std::string_view kChannelClosed = "channel closed";

template <class T>
class WatchSender {
 public:
  WatchSender(const WatchSender& o) : state_(o.state_) { add(); }
  WatchSender(WatchSender&& o) noexcept = default;
  WatchSender& operator=(WatchSender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~WatchSender() {
    if (!state_) return;
    std::deque<std::shared_ptr<detail::Waiter>> woken;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) woken = state_->take_all();
    }
    for (auto& w : woken) detail::wake(w);
  }

  // Replaces the value and wakes every receiver; without receivers it changes nothing
  // anyone can see.
  void send(T value) {
    std::deque<std::shared_ptr<detail::Waiter>> woken;
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      ++state_->version;
      woken = state_->take_all();
    }
    for (auto& w : woken) detail::wake(w);
  }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) { add(); }
  void add() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;  // watches nothing until assigned
  bool valid() const noexcept { return state_ != nullptr; }
  // A copy of the current value, read under the watch's lock.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // The same, and its version counts as seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  // Waits for a version this receiver has not seen and marks it seen; "channel
  // closed" when no sender is left and nothing new is there.
  Task<Result<void>> changed() {
    for (;;) {
      bool fresh = false;
      const auto ec = co_await detail::wait_in(state_, [&]() -> std::optional<boost::system::error_code> {
        if (state_->version != seen_) {
          seen_ = state_->version;
          fresh = true;
          return boost::system::error_code();
        }
        if (state_->senders == 0) return asio::error::shut_down;
        return std::nullopt;
      });
      if (ec == asio::error::operation_aborted) detail::throw_aborted();
      if (ec == asio::error::shut_down) co_return fail(ErrorKind::Other, std::string(kChannelClosed));
      if (fresh) co_return Result<void>();
      // Woken: a new version or the last sender gone; the check above tells which.
    }
  }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

}  // namespace qmz_common
