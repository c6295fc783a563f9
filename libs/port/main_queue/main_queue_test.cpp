/*
 * Drives the process's real queue from the test thread, checking order, blocking calls, descriptor
 * watches and the abort on a nested sync. Tasks capture locals by reference, so a test has to see
 * its tasks finish before those locals go away.
 */
#include "libs/port/main_queue/main_queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace port {
namespace {

TEST(MainQueue, RunsQueuedWorkInOrderOnItsOwnThread) {
  auto& queue = main_queue();
  EXPECT_FALSE(queue.is_main());
  std::mutex lock;
  std::vector<int> order;
  auto note = [&](int n) {
    std::lock_guard guard(lock);
    order.push_back(n);
  };
  // The longer delay is queued first, so 4 before 5 shows that due time decides, not call order.
  queue.after(60, [&] { note(5); });
  queue.after(30, [&] { note(4); });
  for (int i = 1; i <= 3; ++i) queue.async([&, i] { note(i); });
  bool on_queue = false;
  queue.sync([&] { on_queue = queue.is_main(); });
  EXPECT_TRUE(on_queue);
  const auto start = queue.now_ms();
  // Polls for up to 2 s. The inner scope drops the lock before each sleep, otherwise note() could
  // not add to `order`.
  while (queue.now_ms() - start < 2000) {
    {
      std::lock_guard guard(lock);
      if (order.size() == 5) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard guard(lock);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(MainQueue, SyncWaitsAndSyncForGivesUp) {
  auto& queue = main_queue();
  int value = 0;
  queue.sync([&] { value = 7; });
  EXPECT_EQ(value, 7);
  std::atomic<bool> release{false};
  // Holds the queue thread until `release` is set, so the task given to sync_for() cannot start
  // within its 50 ms.
  queue.async([&] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  std::atomic<bool> ran{false};
  EXPECT_FALSE(queue.sync_for(50, [&] { ran = true; }));
  release = true;
  // Queued behind the abandoned task, so success here means that task has finished and `ran` can
  // be checked.
  EXPECT_TRUE(queue.sync_for(2000, [] {}));
  EXPECT_TRUE(ran);  // the abandoned task still ran, in order
}

TEST(MainQueue, WatchesADescriptor) {
  auto& queue = main_queue();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::atomic<int> seen{0};
  const int id = queue.watch_fd(fds[0], [&] {
    char c;
    // Reading consumes the byte, so the descriptor stops being readable and the sum stays at 3.
    if (::read(fds[0], &c, 1) == 1) seen += c;
  });
  ASSERT_EQ(::write(fds[1], "\x03", 1), 1);
  for (int i = 0; i < 400 && seen == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(seen, 3);
  queue.unwatch_fd(id);
  // Waits out a callback already running on the queue, so that none still uses the pipe when it is
  // closed.
  queue.sync([] {});
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(MainQueueDeathTest, SyncOnTheQueueThreadIsFatal) {
  EXPECT_DEATH(
      {
        auto& queue = main_queue();
        queue.sync([&] { queue.sync([] {}); });
      },
      "sync called on the queue's own thread");
}

}  // namespace
}  // namespace port
