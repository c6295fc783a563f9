// Asynchronous helpers of the runtime (Boost.Asio with C++20 coroutines).
//
// Deadlines are milliseconds on the monotonic clock, fixed when an operation starts.
// An operation is always tried first; the deadline is only looked at while it is not
// done. A deadline cancels the one pending operation bound to it (a timer that
// cancels, never a race of two operations), so what that operation had already done
// is kept. An expired deadline is the error "deadline has elapsed" (TimedOut).
//
// run_blocking() moves blocking work (file I/O under the configuration locks) to a
// process-wide pool and resumes the caller on its own runtime; an exception thrown by
// the work becomes an ordinary error with the exception's text. The pool gives each
// job to the worker that went idle last, so one caller's jobs keep meeting a warm
// thread.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "libs/qmz_common/src/error/error.h"
#include "libs/qmz_common/src/helpers/blocking_pool.h"

namespace qmz_common {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

using SteadyClock = std::chrono::steady_clock;

// The error of an expired deadline.
Error deadline_elapsed();
// A runtime error code as an Error (system codes keep their kind and number).
Error error_from(const boost::system::error_code& ec);

// Now plus `ms`; 30 years from now when that cannot be represented.
SteadyClock::time_point deadline_after_ms(std::uint64_t ms) noexcept;

// A deadline on the timer of a runtime. Bind its slot() to one pending operation at
// a time; when the deadline passes while that operation is pending, the operation is
// cancelled and completes as aborted. Must be used on the runtime's own thread.
//
// Given `outer`, the slot of the calling coroutine's cancellation state, the bound
// operation is also cancelled when the caller is (an enclosing deadline reaches the
// innermost wait); expired() then stays false. Each slot() hands the caller's slot
// to this deadline for the operation about to be bound (the runtime empties that
// slot whenever one of the coroutine's operations completes).
class Deadline {
 public:
  Deadline(const asio::any_io_executor& executor, SteadyClock::time_point at);
  Deadline(const asio::any_io_executor& executor, SteadyClock::time_point at,
           asio::cancellation_slot outer);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  asio::cancellation_slot slot();
  // The timer has fired (an operation bound now would no longer be cancelled).
  bool expired() const noexcept { return state_->fired; }
  SteadyClock::time_point at() const noexcept { return at_; }

 private:
  struct State {
    asio::cancellation_signal signal;
    bool fired = false;
    bool disarmed = false;
  };
  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
  SteadyClock::time_point at_;
  asio::cancellation_slot outer_;
};

// The slot of the calling coroutine's cancellation state: bound to an operation (or
// given to a Deadline), it lets the caller's cancellation reach that operation.
inline Task<asio::cancellation_slot> caller_cancellation_slot() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.slot();
}

namespace detail {
// The optional lets the runtime hand over a value even for a T without a default.
template <class T>
Task<std::optional<T>> as_optional(Task<T> task) {
  co_return co_await std::move(task);
}
}  // namespace detail

// Runs `runtime` on the calling thread until `task` has ended, then makes it ready
// to run again. An exception that escapes the task is a programming fault and is
// rethrown.
template <class T>
T block_on(asio::io_context& runtime, Task<T> task) {
  std::exception_ptr thrown;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> out;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(runtime, std::move(task), [&](std::exception_ptr e) {
      thrown = e;
      out = true;
      runtime.stop();
    });
  } else {
    asio::co_spawn(runtime, detail::as_optional(std::move(task)),
                   [&](std::exception_ptr e, std::optional<T> value) {
                     thrown = e;
                     out = std::move(value);
                     runtime.stop();
                   });
  }
  runtime.restart();
  runtime.run();
  runtime.restart();
  if (thrown) std::rethrow_exception(thrown);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// The same on a runtime of its own (the short-lived runtimes of client calls made
// from plain threads). That runtime ends with the call, so the result must not hold
// its sockets or timers.
template <class T>
T block_on(Task<T> task) {
  asio::io_context runtime(1);
  return block_on(runtime, std::move(task));
}

// `op` bound to a deadline of `ms` milliseconds and to the caller's own
// cancellation: its result when `succeeded(result)` holds or when it completes
// before either; else deadline_elapsed(), or "Operation canceled" when the caller was
// cancelled. So an operation that reports the cancelled step's failure inside its
// value (a chain step's outcome) still ends as the time-out, never as an ordinary
// failure that a fall-back would retry.
template <class T, class Succeeded>
Task<Result<T>> timeout_after_ms(Task<Result<T>> op, std::uint64_t ms, Succeeded succeeded) {
  auto executor = co_await asio::this_coro::executor;
  const auto caller = co_await caller_cancellation_slot();
  Deadline deadline(executor, deadline_after_ms(ms), caller);
  auto [thrown, result] = co_await asio::co_spawn(
      executor, detail::as_optional(std::move(op)),
      asio::bind_cancellation_slot(deadline.slot(), asio::as_tuple(asio::use_awaitable)));
  if (result && succeeded(std::as_const(*result))) co_return std::move(*result);
  if (deadline.expired()) co_return std::unexpected(deadline_elapsed());
  // The caller's own cancellation: no step after this one may start.
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    co_return std::unexpected(error_from(asio::error::operation_aborted));
  if (result) co_return std::move(*result);
  co_return std::unexpected(Error("operation failed without a result"));
}

// The same where success is a value.
template <class T>
Task<Result<T>> timeout_after_ms(Task<Result<T>> op, std::uint64_t ms) {
  return timeout_after_ms(std::move(op), ms, [](const Result<T>& r) { return r.has_value(); });
}

// Waits `seconds` on the runtime's timer. A negative or NaN value completes at once;
// one beyond the clock's range waits 30 years.
Task<void> sleep_secs(float seconds);

// The pool that runs blocking work for every runtime of the process.
BlockingPool& BLOCKING_POOL();
// The pool of name resolutions, apart from BLOCKING_POOL(): lookups that hang on a
// silent name server never hold up other blocking work.
asio::thread_pool& RESOLVER_POOL();

namespace detail {

template <class R>
struct BlockingResult {
  using type = Result<R>;
};
template <class T>
struct BlockingResult<Result<T>> {
  using type = Result<T>;
};

std::string exception_text(std::exception_ptr e);

template <class Out, class F>
Out call_catching(F& fn) noexcept {
  try {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      fn();
      return Out{};
    } else {
      return Out(fn());
    }
  } catch (...) {
    return std::unexpected(Error(exception_text(std::current_exception())));
  }
}

}  // namespace detail

// Runs fn() on BLOCKING_POOL() and resumes on the caller's runtime with its result
// (a Result returned by fn is passed through as it is).
template <class F>
auto run_blocking(F fn) -> Task<typename detail::BlockingResult<std::invoke_result_t<F&>>::type> {
  using Out = typename detail::BlockingResult<std::invoke_result_t<F&>>::type;
  auto executor = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Out)>(
      [&fn, executor](auto handler) {
        // The tracked executor keeps the caller's runtime running while the pool works.
        auto work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
        BLOCKING_POOL().post([fn = std::move(fn), handler = std::move(handler),
                              work = std::move(work)]() mutable {
          Out out = detail::call_catching<Out>(fn);
          auto resume_on = asio::get_associated_executor(handler, work);
          // The work is given up on the runtime's thread, once the caller has resumed:
          // from here the runtime may end at any time.
          asio::post(resume_on, [handler = std::move(handler), out = std::move(out),
                                 work = std::move(work)]() mutable {
            std::move(handler)(std::move(out));
          });
        });
      },
      asio::use_awaitable);
}

// Runs fn() on `pool` like run_blocking(), but the wait is the caller's to cancel (a
// deadline): it then ends at once with "Operation canceled", the caller's runtime is
// no longer held, and fn's result is dropped when it comes. fn must own what it uses.
template <class F>
auto run_abandonable(asio::thread_pool& pool, F fn)
    -> Task<typename detail::BlockingResult<std::invoke_result_t<F&>>::type> {
  using Out = typename detail::BlockingResult<std::invoke_result_t<F&>>::type;
  auto executor = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Out)>(
      [&fn, &pool, executor](auto handler) {
        using Handler = decltype(handler);
        using Work = asio::any_io_executor;  // tracked: counts as work of the runtime
        // Whoever takes the handler first (the result, or the cancellation) completes
        // the wait; the other finds it gone.
        struct Pending {
          std::mutex lock;
          std::optional<Handler> handler;
          std::optional<Work> work;  // keeps the caller's runtime running meanwhile
        };
        auto pending = std::make_shared<Pending>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        pending->work.emplace(Work(asio::prefer(executor, asio::execution::outstanding_work.tracked)));
        pending->handler.emplace(std::move(handler));
        // Both completions post to the caller's runtime, which the work still holds.
        auto complete = [](std::shared_ptr<Pending> p, Out out) {
          std::unique_lock hold(p->lock);
          if (!p->handler) return;
          Handler h = std::move(*p->handler);
          Work w = std::move(*p->work);
          p->handler.reset();
          p->work.reset();
          hold.unlock();
          auto resume_on = asio::get_associated_executor(h, w);
          asio::post(resume_on, [h = std::move(h), out = std::move(out), w = std::move(w)]() mutable {
            std::move(h)(std::move(out));
          });
        };
        if (slot.is_connected()) {
          slot.assign([pending, complete](asio::cancellation_type) {
            complete(pending, Out(std::unexpected(error_from(asio::error::operation_aborted))));
          });
        }
        asio::post(pool, [fn = std::move(fn), pending, complete]() mutable {
          complete(pending, detail::call_catching<Out>(fn));
        });
      },
      asio::use_awaitable);
}

}  // namespace qmz_common
