/*
 * Covers the coroutine semaphore, the locked value and the watch channel. The semaphore and watch
 * tests each run one main coroutine through block_on, which spawns helpers on its own executor and
 * sleeps a few milliseconds so that they reach their waits before the next step. The lock test
 * drives one io_context from three threads instead, since an overlap needs real parallelism to
 * show.
 */
#include "libs/qmz_common/src/helpers/async_sync.h"

#include <gtest/gtest.h>

#include "libs/qmz_common/src/helpers/async_test_support.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

namespace qmz_common {
namespace {

// Without as_tuple, use_awaitable throws when the wait fails, so a cancelled sleep leaves as an
// exception.
Task<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

TEST(AsyncSemaphore, WaitersTakePermitsInArrivalOrder) {
  asio::io_context io;
  AsyncSemaphore sem(1);
  std::vector<int> order;
  block_on(io, [&]() -> Task<void> {
    // Holding the only permit makes the three spawned coroutines queue.
    auto first = co_await sem.acquire();
    EXPECT_TRUE(first);
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 3; ++i)
      asio::co_spawn(ex, [&, i]() -> Task<void> {
        auto p = co_await sem.acquire();
        EXPECT_TRUE(p);
        order.push_back(i);
        // Keeps the permit across a suspension, so the next waiter has to wait for p to be
        // destroyed.
        co_await sleep_ms(1);
      }, asio::detached);
    co_await sleep_ms(5);
    EXPECT_TRUE(order.empty());
    *first = AsyncSemaphore::Permit();  // gives the permit back
    co_await sleep_ms(30);
  }());
  EXPECT_EQ(order, (std::vector{0, 1, 2}));
  // The first permit was given back by hand and the other three by their destructors, so the count
  // is 1 again.
  EXPECT_EQ(sem.available(), 1u);
}

TEST(AsyncSemaphore, TimedAcquireCloseAndCancellation) {
  asio::io_context io;
  AsyncSemaphore sem(1);
  block_on(io, [&]() -> Task<void> {
    auto held = co_await sem.acquire();
    const auto start = SteadyClock::now();
    auto timed = co_await sem.acquire_until(start + std::chrono::milliseconds(50));
    EXPECT_GE(SteadyClock::now() - start, std::chrono::milliseconds(50));
    CO_ASSERT_FALSE(timed);
    EXPECT_EQ(timed.error(), deadline_elapsed());
    // A wait cancelled from outside takes nothing.
    auto cancelled = co_await timeout_after_ms<AsyncSemaphore::Permit>(sem.acquire(), 20);
    CO_ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind(), ErrorKind::TimedOut);
    // A forgotten permit returns nothing when destroyed, so the count goes from 0 to 1 through
    // release alone. Had the timed-out or cancelled wait stayed in the queue, it would have taken
    // that permit.
    held->forget();
    sem.release(1);
    EXPECT_EQ(sem.available(), 1u);
    // A forgotten permit stays out until released.
    auto p = co_await sem.acquire();
    EXPECT_EQ(p->forget(), 1u);
    EXPECT_EQ(sem.available(), 0u);
    auto ex = co_await asio::this_coro::executor;
    std::string waiting_error;
    asio::co_spawn(ex, [&]() -> Task<void> {
      auto r = co_await sem.acquire();
      waiting_error = r ? "granted" : r.error().message();
    }, asio::detached);
    // The waiter must be queued before close(), so that the test covers waking a pending acquire
    // as well as refusing a later one.
    co_await sleep_ms(5);
    sem.close();
    co_await sleep_ms(5);
    EXPECT_EQ(waiting_error, "semaphore closed");
    auto after = co_await sem.acquire();
    CO_ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), "semaphore closed");
    EXPECT_EQ(after.error().kind(), ErrorKind::BrokenPipe);
  }());
}

TEST(AsyncLocked, ExcludesAcrossThreads) {
  asio::io_context io;
  AsyncLocked<int> counter(0);
  std::atomic<int> inside{0}, overlap{0}, finished{0};
  // Keeps run() from returning in the threads before the coroutines are spawned.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
  // Each coroutine has its own strand, so different ones can run in parallel while each stays
  // serial.
  for (int i = 0; i < 40; ++i)
    asio::co_spawn(asio::make_strand(io), [&]() -> Task<void> {
      for (int k = 0; k < 20; ++k) {
        auto guard = co_await counter.lock();
        if (inside.fetch_add(1) != 0) overlap++;
        // The read and the write lie on either side of a suspension, so two holders at once would
        // lose an increment and end below 40 * 20 = 800.
        const int v = *guard;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        *guard = v + 1;
        inside.fetch_sub(1);
      }
      finished++;
    }, asio::detached);
  while (finished.load() < 40) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  work.reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlap.load(), 0);
  block_on(io, [&]() -> Task<void> { EXPECT_EQ(*co_await counter.lock(), 800); }());
}

TEST(Watch, VersionsAndClosedChannel) {
  asio::io_context io;
  block_on(io, [&]() -> Task<void> {
    auto [tx, rx] = make_watch<std::string>("a");
    EXPECT_EQ(rx.borrow_and_update(), "a");
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::string> seen;
    // The copy is made after "a" was seen, so its first changed() waits for "b".
    auto rx2 = rx;
    bool done = false;
    asio::co_spawn(ex, [&, rx2]() mutable -> Task<void> {
      for (;;) {
        auto r = co_await rx2.changed();
        if (!r) {
          seen.push_back(r.error().message());
          break;
        }
        seen.push_back(rx2.borrow_and_update());
      }
      done = true;
    }, asio::detached);
    co_await sleep_ms(2);
    {
      auto tx2 = tx;
      tx2.send("b");
      co_await sleep_ms(2);
    }  // one sender left: nothing happens
    co_await sleep_ms(2);
    tx.send("c");
    co_await sleep_ms(2);
    { auto gone = std::move(tx); }
    co_await sleep_ms(5);
    EXPECT_TRUE(done);
    EXPECT_EQ(seen, (std::vector<std::string>{"b", "c", "channel closed"}));
    // A version not yet seen is reported even after the senders are gone.
    auto r = co_await rx.changed();
    // rx last looked at "a", so one successful changed() covers both later sends and borrow()
    // gives just the newest value.
    EXPECT_TRUE(r);
    EXPECT_EQ(rx.borrow(), "c");
    auto closed = co_await rx.changed();
    CO_ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), "channel closed");
  }());
}

}  // namespace
}  // namespace qmz_common
