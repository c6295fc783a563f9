#include "libs/qmz_common/src/helpers/async.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace qmz_common {

namespace {

constexpr auto kFarFuture = std::chrono::seconds(946080000);  // 30 years

SteadyClock::time_point far_future(SteadyClock::time_point now) noexcept {
  // The clock's own limit, should even 30 years not fit.
  if (SteadyClock::time_point::max() - now < kFarFuture) return SteadyClock::time_point::max();
  return now + kFarFuture;
}

}  // namespace

Error deadline_elapsed() { return Error(ErrorKind::TimedOut, "deadline has elapsed"); }

Error error_from(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category())
    return Error(Error::kind_of_errno(ec.value()), ec.message(), ec.value());
  if (ec == asio::error::eof) return Error(ErrorKind::UnexpectedEof, ec.message());
  return Error(ErrorKind::Other, ec.message());
}

SteadyClock::time_point deadline_after_ms(std::uint64_t ms) noexcept {
  const auto now = SteadyClock::now();
  using Rep = SteadyClock::duration::rep;
  constexpr auto kMaxMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              SteadyClock::duration::max())
                              .count();
  if (ms > static_cast<std::uint64_t>(kMaxMs)) return far_future(now);
  const auto span = std::chrono::duration_cast<SteadyClock::duration>(
      std::chrono::milliseconds(static_cast<Rep>(ms)));
  if (SteadyClock::time_point::max() - now < span) return far_future(now);
  return now + span;
}

Deadline::Deadline(const asio::any_io_executor& executor, SteadyClock::time_point at)
    : state_(std::make_shared<State>()), timer_(executor), at_(at) {
  timer_.expires_at(at);
  // The handler owns the state: it may run after this object is gone (a timer that
  // had already fired when it was disarmed).
  timer_.async_wait([state = state_](const boost::system::error_code& ec) {
    if (ec || state->disarmed) return;
    state->fired = true;
    state->signal.emit(asio::cancellation_type::terminal);
  });
}

Deadline::Deadline(const asio::any_io_executor& executor, SteadyClock::time_point at,
                   asio::cancellation_slot outer)
    : Deadline(executor, at) {
  if (outer.is_connected()) outer_ = outer;  // else a caller that cannot be cancelled
}

asio::cancellation_slot Deadline::slot() {
  if (outer_.is_connected()) {
    outer_.assign([state = state_](asio::cancellation_type type) {
      if (!state->disarmed) state->signal.emit(type);
    });
  }
  return state_->signal.slot();
}

Deadline::~Deadline() {
  state_->disarmed = true;
  timer_.cancel();
  // A hand-over left in the caller's slot stays harmless (disarmed) until the
  // runtime replaces it with the caller's next operation.
}

Task<void> sleep_secs(float seconds) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  if (std::isnan(seconds) || seconds <= 0) co_return;
  const double ns = static_cast<double>(seconds) * 1e9;
  if (ns >= static_cast<double>(std::numeric_limits<SteadyClock::duration::rep>::max()) ||
      SteadyClock::time_point::max() - SteadyClock::now() <
          SteadyClock::duration(static_cast<SteadyClock::duration::rep>(ns))) {
    timer.expires_at(far_future(SteadyClock::now()));
  } else {
    timer.expires_after(std::chrono::nanoseconds(static_cast<std::int64_t>(ns)));
  }
  // Cancelled by dropping the task: nothing to report.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

BlockingPool& BLOCKING_POOL() {
  static auto& pool = *new BlockingPool(4);
  return pool;
}

asio::thread_pool& RESOLVER_POOL() {
  static auto& pool = *new asio::thread_pool(4);
  return pool;
}

namespace detail {

std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "blocking task failed with an unknown exception";
  }
}

}  // namespace detail

}  // namespace qmz_common
