// A sink that hands records to a background writer: lines are queued (at most 200
// waiting; a full queue makes the logging thread wait) and written to the inner sink
// every second, or sooner once 50 are waiting.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "libs/qmz_common/src/log/log.h"

namespace qmz_common::log {

class AsyncSink final : public Sink {
 public:
  static constexpr std::size_t kCapacity = 200;
  static constexpr std::size_t kBatch = 50;

  explicit AsyncSink(std::shared_ptr<Sink> inner);
  ~AsyncSink() override;  // writes what is still queued

  void write(const Record& record) override;

 private:
  struct Queued {
    Level level;
    std::string target, file, message;
    std::uint32_t line;
    std::chrono::system_clock::time_point time;
  };
  void run();

  std::shared_ptr<Sink> inner_;
  std::mutex mutex_;
  std::condition_variable wake_, room_;
  std::deque<Queued> queue_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace qmz_common::log
