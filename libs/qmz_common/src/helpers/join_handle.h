// A task started on a runtime that someone can wait for: spawn_joinable() starts it,
// JoinHandle::join() waits until it has ended (at once when it already has). A task
// that ends with an exception counts as ended; the exception is dropped.
//
// For single-threaded runtimes (or one strand): the task, its end and every join run
// on the same thread.
#pragma once

#include <exception>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/qmz_common/src/helpers/async.h"

namespace qmz_common {

class JoinHandle {
 public:
  bool finished() const noexcept { return state_->done; }

  Task<void> join() {
    auto state = state_;
    while (!state->done) {
      state->wake.expires_at(SteadyClock::time_point::max());
      co_await state->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

 private:
  struct State {
    explicit State(const asio::any_io_executor& executor) : wake(executor) {}
    asio::steady_timer wake;
    bool done = false;
  };
  explicit JoinHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;

  friend JoinHandle spawn_joinable(const asio::any_io_executor& executor, Task<void> task);
};

inline JoinHandle spawn_joinable(const asio::any_io_executor& executor, Task<void> task) {
  auto state = std::make_shared<JoinHandle::State>(executor);
  asio::co_spawn(executor, std::move(task), [state](std::exception_ptr) {
    state->done = true;
    state->wake.cancel();
  });
  return JoinHandle(std::move(state));
}

}  // namespace qmz_common
