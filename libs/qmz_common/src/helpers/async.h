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
// the work becomes an ordinary error with the exception's text.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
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
class Deadline {
 public:
  Deadline(const asio::any_io_executor& executor, SteadyClock::time_point at);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  asio::cancellation_slot slot() noexcept { return state_->signal.slot(); }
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
};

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

// `op` bound to a deadline of `ms` milliseconds: its result when it completes first
// (or completes successfully while being cancelled), else deadline_elapsed().
template <class T>
Task<Result<T>> timeout_after_ms(Task<Result<T>> op, std::uint64_t ms) {
  auto executor = co_await asio::this_coro::executor;
  Deadline deadline(executor, deadline_after_ms(ms));
  auto [thrown, result] = co_await asio::co_spawn(
      executor, detail::as_optional(std::move(op)),
      asio::bind_cancellation_slot(deadline.slot(), asio::as_tuple(asio::use_awaitable)));
  if (result && (result->has_value() || !deadline.expired())) co_return std::move(*result);
  if (deadline.expired()) co_return std::unexpected(deadline_elapsed());
  co_return std::unexpected(Error("operation failed without a result"));
}

// Waits `seconds` on the runtime's timer. A negative or NaN value completes at once;
// one beyond the clock's range waits 30 years.
Task<void> sleep_secs(float seconds);

// The pool that runs blocking work for every runtime of the process.
asio::thread_pool& BLOCKING_POOL();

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
        asio::post(BLOCKING_POOL(), [fn = std::move(fn), handler = std::move(handler),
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

}  // namespace qmz_common
