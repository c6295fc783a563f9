/*
 * Queues suspended coroutines and hands semaphore permits to them in arrival order. Each change to
 * a list or a permit count happens under the list's mutex, which also decides who may resume a
 * waiter: the one that takes it out and marks it done. The resuming itself is posted after the
 * lock is released. Permits come back through give_back(), which passes them straight on to the
 * queue.
 */
#include "libs/qmz_common/src/helpers/async_sync.h"

#include <algorithm>

namespace qmz_common {

namespace detail {

std::shared_ptr<Waiter> WaitList::pop() {
  if (waiters.empty()) return nullptr;
  auto w = std::move(waiters.front());
  waiters.pop_front();
  w->done = true;
  return w;
}

std::deque<std::shared_ptr<Waiter>> WaitList::take_all() {
  auto all = std::move(waiters);
  // A moved-from deque has no guaranteed content, so it is emptied explicitly before the list is
  // used again.
  waiters.clear();
  for (auto& w : all) w->done = true;
  return all;
}

void wake(const std::shared_ptr<Waiter>& waiter, boost::system::error_code ec) {
  // Moves the handler out, so a waiter can be woken only once; posting keeps the coroutine from
  // running inside the caller's stack.
  asio::post(waiter->executor, [h = std::move(waiter->handler), ec]() mutable { h->complete(ec); });
}

void cancel_waiter(const std::shared_ptr<WaitList>& list, const std::weak_ptr<Waiter>& weak,
                   boost::system::error_code ec) {
  std::shared_ptr<Waiter> w = weak.lock();
  if (!w) return;
  {
    std::lock_guard lock(list->mutex);
    if (w->done) return;
    w->done = true;
    // The search cannot miss: pop() and take_all() mark a waiter done as they remove it, so one
    // not done is still queued.
    list->waiters.erase(std::find(list->waiters.begin(), list->waiters.end(), w));
  }
  wake(w, ec);
}

void wake_all(WaitList& list) {
  std::deque<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(list.mutex);
    woken = list.take_all();
  }
  for (auto& w : woken) wake(w);
}

void throw_aborted() { throw boost::system::system_error(asio::error::operation_aborted); }

}  // namespace detail

struct AsyncSemaphore::State : detail::WaitList {
  std::size_t permits = 0;
  bool closed = false;

  // Under mutex: hands permits to waiters in order while there are some; the woken.
  std::deque<std::shared_ptr<detail::Waiter>> grant() {
    // The permit is taken here on the waiter's behalf, before it resumes, so no newcomer can grab
    // it. With three waiters and no permits, give_back(2) wakes the first two and leaves the count
    // at 0.
    std::deque<std::shared_ptr<detail::Waiter>> woken;
    while (permits > 0 && !waiters.empty()) {
      --permits;
      woken.push_back(pop());
    }
    return woken;
  }
  void give_back(std::size_t n) {
    std::deque<std::shared_ptr<detail::Waiter>> woken;
    {
      std::lock_guard lock(mutex);
      permits += n;
      woken = grant();
    }
    for (auto& w : woken) detail::wake(w);
  }
};

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : state_(std::make_shared<State>()) {
  state_->permits = permits;
}

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    if (state_ && count_) state_->give_back(count_);
    state_ = std::move(o.state_);
    count_ = std::exchange(o.count_, 0);
  }
  return *this;
}

AsyncSemaphore::Permit::~Permit() {
  if (state_ && count_) state_->give_back(count_);
}

Task<Result<AsyncSemaphore::Permit>> AsyncSemaphore::acquire() { return acquire_impl(std::nullopt); }

Task<Result<AsyncSemaphore::Permit>> AsyncSemaphore::acquire_until(SteadyClock::time_point deadline) {
  return acquire_impl(deadline);
}

Task<Result<AsyncSemaphore::Permit>> AsyncSemaphore::acquire_impl(
    std::optional<SteadyClock::time_point> deadline) {
  // Keeps the list and its mutex alive during the wait, even if the semaphore object goes away.
  auto state = state_;
  const auto ec = co_await detail::wait_in(
      state,
      [&]() -> std::optional<boost::system::error_code> {
        if (state->closed) return asio::error::shut_down;
        // A newcomer takes a permit directly only when nobody is queued, which keeps arrival
        // order.
        if (state->waiters.empty() && state->permits > 0) {
          --state->permits;
          return boost::system::error_code();
        }
        return std::nullopt;
      },
      deadline);
  if (ec == asio::error::operation_aborted) detail::throw_aborted();
  if (ec == asio::error::timed_out) co_return std::unexpected(deadline_elapsed());
  if (ec) co_return fail(ErrorKind::BrokenPipe, "semaphore closed");
  // The permit is already counted off, either by the check above or by grant(), so nothing is
  // subtracted here.
  co_return Permit(state, 1);
}

void AsyncSemaphore::release(std::size_t permits) { state_->give_back(permits); }

void AsyncSemaphore::close() {
  std::deque<std::shared_ptr<detail::Waiter>> woken;
  {
    std::lock_guard lock(state_->mutex);
    // Set under the same lock that empties the queue; otherwise an acquire could slip in between
    // and wait with nobody to fail it.
    state_->closed = true;
    woken = state_->take_all();
  }
  for (auto& w : woken) detail::wake(w, asio::error::shut_down);
}

bool AsyncSemaphore::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->permits;
}

}  // namespace qmz_common
