/*
 * Runs tasks, timers and descriptor callbacks one at a time on a single dedicated thread. Other
 * threads change the shared containers under a mutex and then write to an eventfd, which ends the
 * loop's poll. Each round polls, then runs ready watches, queued tasks and due timers, with the
 * mutex released during every callback so that callbacks can use the queue themselves.
 */
#include "libs/port/main_queue/main_queue.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace port {

namespace {

class ThreadQueue final : public MainQueue {
 public:
  ThreadQueue() {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
      std::perror("main queue: eventfd");
      std::abort();
    }
    // Started in the constructor body, when all members already have their initial values.
    std::thread([this] { loop(); }).detach();
  }

  // Before the loop has stored its id, thread_ matches no running thread, so the answer is false.
  bool is_main() const override { return std::this_thread::get_id() == thread_.load(); }

  void async(Task task) override {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake();
  }

  void after(std::uint64_t ms, Task task) override {
    {
      std::lock_guard lock(mutex_);
      // Equal deadlines keep their order: a multimap inserts after equal keys.
      timers_.emplace(now_ms() + ms, std::move(task));
    }
    wake();
  }

  // Waits until the task has run. On the queue's own thread it would wait for itself forever,
  // hence the abort.
  void sync(const Task& task) override {
    if (is_main()) {
      std::fputs("main queue: sync called on the queue's own thread\n", stderr);
      std::abort();
    }
    std::mutex done_mutex;
    std::condition_variable done_cv;
    bool done = false;
    async([&] {
      task();
      // Held through notify_one: the waiter cannot return and destroy these local objects until
      // the lock is released.
      std::lock_guard lock(done_mutex);
      done = true;
      done_cv.notify_one();
    });
    std::unique_lock lock(done_mutex);
    done_cv.wait(lock, [&] { return done; });
  }

  // False means the time ran out, not that the task was cancelled: it stays queued and may still
  // run later.
  bool sync_for(std::uint64_t ms, Task task) override {
    if (is_main()) {
      std::fputs("main queue: sync called on the queue's own thread\n", stderr);
      std::abort();
    }
    // Shared with the queued task, which may outlive this call.
    struct Done {
      std::mutex mutex;
      std::condition_variable cv;
      bool done = false;
    };
    auto state = std::make_shared<Done>();
    async([state, task = std::move(task)] {
      task();
      std::lock_guard lock(state->mutex);
      state->done = true;
      state->cv.notify_one();
    });
    std::unique_lock lock(state->mutex);
    return state->cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return state->done; });
  }

  std::uint64_t now_ms() const override {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }

  int watch_fd(int fd, Task on_readable) override {
    int id;
    {
      std::lock_guard lock(mutex_);
      id = ++last_watch_;
      watches_[id] = std::make_shared<Watch>(Watch{fd, std::move(on_readable)});
    }
    wake();
    return id;
  }

  // Does not wait for a callback that is already running, so what that callback uses must outlive
  // it.
  void unwatch_fd(int id) override {
    {
      std::lock_guard lock(mutex_);
      watches_.erase(id);
    }
    wake();
  }

 private:
  struct Watch {
    int fd;
    Task on_readable;
  };

  // The eventfd adds up writes, so several wakes before the next read end in a single round.
  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  void loop() {
    thread_.store(std::this_thread::get_id());
    pthread_setname_np(pthread_self(), "main-queue");
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<Watch>> polled;
    for (;;) {
      int timeout = -1;
      // Entry 0 is the wake descriptor, so fds[i] belongs to polled[i - 1].
      fds.assign(1, pollfd{wake_, POLLIN, 0});
      polled.clear();
      {
        std::lock_guard lock(mutex_);
        if (!tasks_.empty()) {
          timeout = 0;
        } else if (!timers_.empty()) {
          const auto now = now_ms();
          const auto first = timers_.begin()->first;
          // A timer due at 5000 with the clock at 4200 gives 800. The cap of 60000 keeps the value
          // within an int; a later timer just costs an idle round.
          timeout = first <= now ? 0 : static_cast<int>(std::min<std::uint64_t>(first - now, 60000));
        }
        for (const auto& [id, watch] : watches_) {
          fds.push_back(pollfd{watch->fd, POLLIN, 0});
          // The shared pointer keeps the watch alive if it is unwatched while poll waits or its
          // callback runs.
          polled.push_back(watch);
        }
      }
      ::poll(fds.data(), fds.size(), timeout);
      if (fds[0].revents & POLLIN) {
        std::uint64_t count;
        (void)!::read(wake_, &count, sizeof count);
      }
      for (std::size_t i = 1; i < fds.size(); ++i)
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) run_watch(polled[i - 1]);
      run_tasks();
      run_due_timers();
    }
  }

  void run_watch(const std::shared_ptr<Watch>& watch) {
    {
      // Unwatched meanwhile (by an earlier callback of this round): skip it.
      std::lock_guard lock(mutex_);
      // Compares the object rather than the descriptor, whose number may already belong to a newer
      // watch.
      bool still = false;
      for (const auto& [id, w] : watches_) still = still || w == watch;
      if (!still) return;
    }
    watch->on_readable();
  }

  // Runs until the queue is empty, so a task added by a running task still runs in this pass,
  // ahead of the timers.
  void run_tasks() {
    for (;;) {
      Task task;
      {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  void run_due_timers() {
    for (;;) {
      Task task;
      {
        std::lock_guard lock(mutex_);
        // The clock is read again for each timer, so one that falls due during an earlier callback
        // runs in the same pass.
        if (timers_.empty() || timers_.begin()->first > now_ms()) return;
        task = std::move(timers_.begin()->second);
        timers_.erase(timers_.begin());
      }
      task();
    }
  }

  int wake_ = -1;
  // Atomic because is_main reads it from other threads without the mutex.
  std::atomic<std::thread::id> thread_{};
  std::mutex mutex_;
  std::deque<Task> tasks_;
  std::multimap<std::uint64_t, Task> timers_;
  std::map<int, std::shared_ptr<Watch>> watches_;
  int last_watch_ = 0;
};

}  // namespace

MainQueue& detail::thread_main_queue() {
  // Leaked on purpose: it outlives static destructors and exit hooks.
  static auto& queue = *new ThreadQueue();
  return queue;
}

}  // namespace port
