/*
 * Decouples logging threads from a slow inner sink: callers queue owned copies of records, and one
 * thread swaps out the whole queue and writes it without holding the mutex. Destruction sets the
 * stop flag, wakes both sides and joins after the queue has been drained.
 */
#include "libs/qmz_common/src/log/async_sink.h"

#include <pthread.h>

namespace qmz_common::log {

AsyncSink::AsyncSink(std::shared_ptr<Sink> inner) : inner_(std::move(inner)) {
  thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "log-writer");
    run();
  });
}

AsyncSink::~AsyncSink() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void AsyncSink::write(const Record& r) {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return queue_.size() < kCapacity || stop_; });
  queue_.push_back(Queued{r.level, std::string(r.target), std::string(r.file),
                          std::string(r.message), r.line, r.time});
  if (queue_.size() >= kBatch) wake_.notify_one();
}

void AsyncSink::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait_for(lock, std::chrono::seconds(1),
                   [&] { return stop_ || queue_.size() >= kBatch; });
    std::deque<Queued> batch;
    batch.swap(queue_);
    // Read under the lock: a stop that arrives during the writes below is seen on the next pass,
    // which takes the remaining records before returning.
    const bool stopping = stop_;
    lock.unlock();
    room_.notify_all();
    for (const auto& q : batch)
      inner_->write(Record{q.level, q.target, q.file, q.line, q.message, q.time});
    lock.lock();
    if (stopping && queue_.empty()) return;
  }
}

}  // namespace qmz_common::log
