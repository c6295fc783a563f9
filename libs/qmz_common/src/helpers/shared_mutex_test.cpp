#include "libs/qmz_common/src/helpers/shared_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace qmz_common {
namespace {

using namespace std::chrono_literals;

// More threads than slots, so some readers share a counter.
TEST(SharedMutex, ReadersNeverSeeAHalfWrittenValueAndWritersExcludeEachOther) {
  SharedMutex mutex;
  std::uint64_t a = 0, b = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < SharedMutex::kSlots + 8; ++i) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        std::shared_lock lock(mutex);
        if (a != b) ++torn;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::unique_lock lock(mutex);
        ++a;
        std::this_thread::yield();
        ++b;
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(a, 6000u);
  EXPECT_EQ(b, 6000u);
}

// A writer waits for the reader inside; a reader arriving while the writer waits
// comes after the writer.
TEST(SharedMutex, WriterWaitsForReadersAndIsNotOvertaken) {
  SharedMutex mutex;
  std::vector<char> order;
  std::mutex order_lock;
  auto note = [&](char c) {
    std::lock_guard g(order_lock);
    order.push_back(c);
  };
  mutex.lock_shared();
  std::thread writer([&] {
    std::unique_lock lock(mutex);
    note('W');
  });
  std::this_thread::sleep_for(50ms);  // the writer is now waiting
  std::thread late_reader([&] {
    std::shared_lock lock(mutex);
    note('R');
  });
  std::this_thread::sleep_for(50ms);
  note('r');  // the first reader leaves only now
  mutex.unlock_shared();
  writer.join();
  late_reader.join();
  EXPECT_EQ(order, (std::vector<char>{'r', 'W', 'R'}));
}

}  // namespace
}  // namespace qmz_common
