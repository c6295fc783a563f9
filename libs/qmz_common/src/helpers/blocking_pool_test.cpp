#include "libs/qmz_common/src/helpers/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace qmz_common {
namespace {

using namespace std::chrono_literals;

TEST(BlockingPool, JobsStartInTheOrderPosted) {
  std::vector<int> ran;
  std::promise<void> done;
  BlockingPool pool(1);
  for (int i = 0; i < 100; ++i) pool.post([&ran, i] { ran.push_back(i); });
  pool.post([&done] { done.set_value(); });
  done.get_future().wait();
  ASSERT_EQ(ran.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[i], i);
}

// As many jobs as workers run at once, never more; one posted while all are busy
// starts as soon as one of them frees its worker.
TEST(BlockingPool, RunsUpToItsWorkersAtOnceAndAQueuedJobWhenOneFrees) {
  constexpr int kWorkers = 3;
  BlockingPool pool(kWorkers);
  std::latch all_running(kWorkers);
  std::atomic<int> running{0}, most{0};
  const auto enter = [&running, &most] {
    const int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {}
  };
  std::promise<void> releases[kWorkers];
  for (int i = 0; i < kWorkers; ++i) {
    pool.post([&, released = releases[i].get_future()]() mutable {
      enter();
      all_running.count_down();
      released.wait();
      --running;
    });
  }
  // Only returns once all of them run side by side.
  all_running.wait();

  std::promise<void> queued_ran;
  auto queued = queued_ran.get_future();
  pool.post([&] {
    enter();
    --running;
    queued_ran.set_value();
  });
  EXPECT_EQ(queued.wait_for(50ms), std::future_status::timeout);
  releases[1].set_value();
  EXPECT_EQ(queued.wait_for(10s), std::future_status::ready);
  releases[0].set_value();
  releases[2].set_value();
  EXPECT_EQ(most.load(), kWorkers);
}

// A loop that hands over one job at a time keeps meeting the worker that went idle
// last, not the next of a rotation.
TEST(BlockingPool, SequentialJobsMeetTheSameWorker) {
  BlockingPool pool(4);
  // Every worker has started and parked once.
  std::this_thread::sleep_for(100ms);
  std::set<std::thread::id> seen;
  for (int i = 0; i < 20; ++i) {
    std::promise<std::thread::id> ran;
    pool.post([&ran] { ran.set_value(std::this_thread::get_id()); });
    seen.insert(ran.get_future().get());
    // A request loop's round trip: the worker is parked again before the next job.
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(seen.size(), 1u);
}

// Destruction waits for the running job and drops the queued ones unrun, releasing
// what they hold.
TEST(BlockingPool, DestructionFinishesTheRunningJobAndDropsTheQueuedOnes) {
  auto pool = std::make_unique<BlockingPool>(1);
  std::promise<void> started, release;
  std::atomic<bool> running_finished{false}, queued_ran{false};
  pool->post([&, released = release.get_future()]() mutable {
    started.set_value();
    released.wait();
    running_finished = true;
  });
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  for (int i = 0; i < 3; ++i) pool->post([&queued_ran, held] { queued_ran = true; });
  held.reset();
  started.get_future().wait();

  std::thread destroying([&pool] { pool.reset(); });
  // The destructor is waiting for the running job by now.
  std::this_thread::sleep_for(200ms);
  release.set_value();
  destroying.join();
  EXPECT_TRUE(running_finished);
  EXPECT_FALSE(queued_ran);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace qmz_common
