// The main queue: one thread that runs queued work in order, work after a delay, and
// callbacks when a watched descriptor becomes readable. Desktop services (displays,
// input, privacy mode) run all their platform work there. The thread starts on first
// use and is never joined or destroyed, so work queued by exit hooks still runs.
//
// sync() from the queue thread itself would wait for itself: it is a fatal error (the
// process aborts with a message), never a deadlock. Tests replace the queue with a
// manual one in virtual time (libs/port/fake_desktop/fake_desktop.h).
#pragma once

#include <cstdint>
#include <functional>

namespace port {

class MainQueue {
 public:
  using Task = std::function<void()>;
  virtual ~MainQueue() = default;

  // True on the queue's own thread.
  virtual bool is_main() const = 0;
  // Runs `task` after every task queued before it.
  virtual void async(Task task) = 0;
  // Runs `task` no earlier than `ms` milliseconds from now.
  virtual void after(std::uint64_t ms, Task task) = 0;
  // Runs `task` on the queue and waits for it; fatal on the queue thread.
  virtual void sync(const Task& task) = 0;
  // As sync(), but gives up after `ms` milliseconds (false; the task may still run).
  virtual bool sync_for(std::uint64_t ms, Task task) = 0;
  // Milliseconds of the monotonic clock the queue's delays are measured in.
  virtual std::uint64_t now_ms() const = 0;
  // Calls `on_readable` on the queue whenever `fd` is readable; gives a watch id.
  virtual int watch_fd(int fd, Task on_readable) = 0;
  virtual void unwatch_fd(int id) = 0;
};

// The process's main queue.
MainQueue& main_queue();

namespace detail {
// The queue thread of a release (main_queue() gives it there).
MainQueue& thread_main_queue();
}  // namespace detail

}  // namespace port
