/*
 * Exercises deadlines, timeouts, sleeps and the hand-over of work to other threads. Most tests
 * build a task, run it to its end with block_on and check the outcome outside the coroutine, where
 * the ASSERT macros may return. Timeout tests set inner waits of ten seconds against limits of 20
 * or 30 ms and bound the elapsed time, so a wait that was left running instead of cancelled would
 * show.
 */
#include "libs/qmz_common/src/helpers/async.h"

#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <set>
#include <stdexcept>
#include <thread>

namespace qmz_common {
namespace {

using namespace std::chrono_literals;

// as_tuple delivers a cancelled wait as an error code, which becomes an ordinary error result
// instead of an exception. The timeout tests rely on this to see what a cancelled step reports.
Task<Result<int>> value_after(SteadyClock::duration wait, int value) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(error_from(ec));
  co_return value;
}

TEST(DeadlineAfterMs, LargestCountIsFarFuture) {
  const auto now = SteadyClock::now();
  // This many milliseconds does not fit a 64-bit nanosecond count, which ends near 292 years, so a
  // plain addition would overflow. Any deadline beyond 29 years is accepted.
  const auto far = deadline_after_ms(std::numeric_limits<std::uint64_t>::max());
  EXPECT_GT(far - now, std::chrono::hours(24 * 365 * 29));
  const auto soon = deadline_after_ms(1500);
  EXPECT_GE(soon - now, 1500ms);
  EXPECT_LT(soon - now, 1600ms);
}

TEST(TimeoutAfterMs, InnerResultOrDeadline) {
  // With 0 ms on both sides the inner result must win. The largest count is paired with a 30 ms
  // wait, so a deadline that wrapped into the past would fail the case.
  struct Case {
    const char* name;
    SteadyClock::duration inner;
    std::uint64_t ms;
    bool expect_value;
  } cases[] = {
      {"inner first", 0ms, 1000, true},
      {"immediate inner with no time at all", 0ms, 0, true},
      {"deadline first", 10s, 20, false},
      {"largest count still waits", 30ms, std::numeric_limits<std::uint64_t>::max(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = SteadyClock::now();
    auto r = block_on(timeout_after_ms(value_after(c.inner, 7), c.ms));
    const auto took = SteadyClock::now() - start;
    if (c.expect_value) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, 7);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "deadline has elapsed");
      EXPECT_EQ(r.error().kind(), ErrorKind::TimedOut);
      EXPECT_LT(took, 5s);  // the inner wait was cancelled, not awaited
    }
  }
}

TEST(TimeoutAfterMs, InnerErrorBeforeDeadlineIsKept) {
  auto failing = []() -> Task<Result<int>> { co_return fail("inner failed"); };
  auto r = block_on(timeout_after_ms(failing(), 1000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "inner failed");
}

TEST(TimeoutAfterMs, AnEnclosingDeadlineReachesAnInnerOne) {
  const auto start = SteadyClock::now();
  // The outer limit of 30 ms has to cancel through the middle timeout down to the timer, as the
  // middle one would not fire for ten seconds.
  auto r = block_on(timeout_after_ms(timeout_after_ms(value_after(10s, 7), 10000), 30));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "deadline has elapsed");
  EXPECT_LT(SteadyClock::now() - start, 5s);
}

TEST(TimeoutAfterMs, ACancelledStepReportedInsideTheValueIsTheTimeOut) {
  // A step of a fall-back chain: its own failure is part of its value.
  auto step = []() -> Task<Result<Result<int>>> {
    auto r = co_await value_after(10s, 7);
    // The outer Result succeeds and holds a failed one, so a check of the outer level alone would
    // take the cancelled step for a success.
    co_return Result<int>(r);  // the cancelled wait as the step's failure
  };
  // Tells timeout_after_ms which values count as success. It is false for both steps below: the
  // one cut off at 30 ms becomes a timeout, while the one that fails before its limit keeps
  // "refused".
  const auto made = [](const Result<Result<int>>& r) { return r && r->has_value(); };
  auto r = block_on(timeout_after_ms(step(), 30, made));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "deadline has elapsed");
  auto quick = []() -> Task<Result<Result<int>>> { co_return Result<int>(fail("refused")); };
  auto q = block_on(timeout_after_ms(quick(), 1000, made));
  ASSERT_TRUE(q);
  ASSERT_FALSE(*q);
  EXPECT_EQ(q->error().message(), "refused");
}

TEST(SleepSecs, WaitsAndTreatsBadValuesAsZero) {
  auto start = SteadyClock::now();
  block_on(sleep_secs(0.05f));
  EXPECT_GE(SteadyClock::now() - start, 50ms);
  start = SteadyClock::now();
  block_on(sleep_secs(-1.0f));
  // NaN compares false with every number, so a test for negative values alone would not catch it.
  block_on(sleep_secs(std::numeric_limits<float>::quiet_NaN()));
  EXPECT_LT(SteadyClock::now() - start, 1s);
}

TEST(RunBlocking, RunsOffTheRuntimeThreadAndResumesOnIt) {
  const auto caller = std::this_thread::get_id();
  auto task = [caller]() -> Task<Result<bool>> {
    auto worker = co_await run_blocking([] { return std::this_thread::get_id(); });
    if (!worker) co_return std::unexpected(worker.error());
    // Read after the co_await, so it tells on which thread the coroutine resumed.
    const bool resumed_on_caller = std::this_thread::get_id() == caller;
    co_return *worker != caller && resumed_on_caller;
  };
  auto r = block_on(task());
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

TEST(RunBlocking, ResultsAndExceptions) {
  auto r1 = block_on(run_blocking([] { return 5; }));
  ASSERT_TRUE(r1);
  EXPECT_EQ(*r1, 5);

  // A Result of the work is passed through, not nested.
  auto r2 = block_on(run_blocking([]() -> Result<int> { return fail("work failed"); }));
  static_assert(std::is_same_v<decltype(r2), Result<int>>);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "work failed");

  // The exception is caught around the work and its text becomes the error message; leaving a pool
  // job, it would end the process.
  auto r3 = block_on(run_blocking([]() -> int { throw std::runtime_error("exploded"); }));
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().message(), "exploded");

  bool ran = false;
  auto r4 = block_on(run_blocking([&ran] { ran = true; }));
  EXPECT_TRUE(r4);
  EXPECT_TRUE(ran);
}

// A peer's request loop: each request's work meets the thread that served the last
// one, not the next cold thread of the pool.
TEST(RunBlocking, SequentialCallsMeetOneWorker) {
  // Every worker of the pool has started and parked once.
  ASSERT_TRUE(block_on(run_blocking([] {})));
  // A worker that parked for the first time during the loop would move ahead of the one in use and
  // add a second id.
  std::this_thread::sleep_for(100ms);
  std::set<std::thread::id> workers;
  for (int i = 0; i < 12; ++i) {
    auto worker = block_on(run_blocking([] { return std::this_thread::get_id(); }));
    ASSERT_TRUE(worker);
    workers.insert(*worker);
    std::this_thread::sleep_for(10ms);  // the reply's way to the peer and back
  }
  EXPECT_EQ(workers.size(), 1u);
}

TEST(RunAbandonable, ResultOrAWaitThatEndsWithTheCaller) {
  auto r = block_on(run_abandonable(RESOLVER_POOL(), [] { return 5; }));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 5);

  // Every lookup thread stuck (a silent name server): the waits end at their
  // deadline, the runtimes end with them, and the blocking pool is free.
  auto release = std::make_shared<std::promise<void>>();
  // Each job copies the shared future, because it goes on running after its caller has given up
  // and the task is gone.
  std::shared_future<void> released = release->get_future().share();
  const auto start = SteadyClock::now();
  for (int i = 0; i < 6; ++i) {
    auto stuck = block_on(timeout_after_ms(run_abandonable(RESOLVER_POOL(), [released] {
                                             released.wait_for(20s);
                                             return 1;
                                           }),
                                           30));
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error().message(), "deadline has elapsed");
  }
  // Six waits of 30 ms take about 180 ms. Waiting for even one stuck job would take up to its 20 s
  // limit.
  EXPECT_LT(SteadyClock::now() - start, 5s);
  // The lookup jobs are still blocked here, so this passes only if run_blocking does not depend on
  // their threads.
  auto other = block_on(timeout_after_ms(run_blocking([] { return 2; }), 5000));
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(*other, 2);
  release->set_value();
}

}  // namespace
}  // namespace qmz_common
