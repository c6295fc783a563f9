// A fixed set of threads that run blocking jobs, taken in the order they were posted.
//
// An idle worker parks on a wait object of its own, and a new job goes to the worker
// that parked last. A request loop that hands over one job at a time so keeps hitting
// the same warm thread, instead of waking a different cold one each time (on a machine
// whose idle CPUs sleep, that wake is most of a hand-over's cost). Up to the number of
// workers run at once; a job posted while all are busy waits in the queue until one
// is free. Nobody spins: a worker without a job sleeps until it is given one.
//
// Destroying the pool lets the running jobs finish and drops the queued ones unrun, as
// asio's thread_pool does; the process-wide pools are never destroyed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qmz_common {

class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;

  // `threads` workers, started at once; they carry the name of the calling thread.
  explicit BlockingPool(std::size_t threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // A job must not throw (an exception that leaves it ends the process, as it does
  // on asio's pools).
  void post(Job job);

 private:
  struct Worker {
    std::condition_variable woken;
    Job job;  // handed over while parked, under lock_
  };
  void work(Worker& self);

  std::mutex lock_;
  std::deque<Job> queue_;        // under lock_; empty while any worker is parked
  std::vector<Worker*> parked_;  // under lock_; the last one parked at the back
  bool stopping_ = false;        // under lock_
  std::deque<Worker> workers_;   // stable addresses
  std::vector<std::thread> threads_;
};

}  // namespace qmz_common
