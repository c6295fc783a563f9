/*
 * Passes each job straight to the worker that parked last, or through the queue when none is
 * parked. One mutex guards the hand-over state, and jobs run with it released, so a job may post
 * another.
 */
#include "libs/qmz_common/src/helpers/blocking_pool.h"

namespace qmz_common {

BlockingPool::BlockingPool(std::size_t threads) {
  parked_.reserve(threads);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    Worker& worker = workers_.emplace_back();
    threads_.emplace_back([this, &worker] { work(worker); });
  }
}

BlockingPool::~BlockingPool() {
  std::deque<Job> unrun;
  {
    std::lock_guard hold(lock_);
    stopping_ = true;
  }
  for (auto& worker : workers_) worker.woken.notify_one();
  for (auto& thread : threads_) thread.join();
  // Dropped outside the lock: what a job holds may post again while it goes.
  unrun.swap(queue_);
  for (auto& worker : workers_) unrun.push_back(std::move(worker.job));
}

void BlockingPool::post(Job job) {
  std::unique_lock hold(lock_);
  // After a stop the job is just kept for the destructor to drop.
  if (stopping_ || parked_.empty()) {
    queue_.push_back(std::move(job));
    return;
  }
  Worker* worker = parked_.back();
  parked_.pop_back();
  worker->job = std::move(job);
  hold.unlock();
  worker->woken.notify_one();
}

void BlockingPool::work(Worker& self) {
  std::unique_lock hold(lock_);
  while (true) {
    // Checked before the job slot, so a job handed over but not yet started is dropped as well.
    if (stopping_) return;
    Job job;
    if (self.job) {
      job = std::move(self.job);
      // A moved-from function object has an unspecified state, and the wait below tests for null.
      self.job = nullptr;
    } else if (!queue_.empty()) {
      job = std::move(queue_.front());
      queue_.pop_front();
    } else {
      parked_.push_back(&self);
      self.woken.wait(hold, [&] { return self.job != nullptr || stopping_; });
      continue;
    }
    hold.unlock();
    job();
    job = nullptr;  // what the job held goes before the next one starts
    hold.lock();
  }
}

}  // namespace qmz_common
