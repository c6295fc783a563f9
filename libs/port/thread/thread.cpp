#include "libs/port/thread/thread.h"

#include <pthread.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace port {

void name_current_thread(std::string_view name) noexcept {
  char buf[16] = {};
  name.copy(buf, sizeof buf - 1);
  ::pthread_setname_np(::pthread_self(), buf);
}

std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) out.push_back(name);
  }
  return out;
}

namespace {

struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

void* run_thread(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  name_current_thread(start->name);
  auto body = std::move(start->body);
  start.reset();
  body();
  return nullptr;
}

}  // namespace

qmz_common::Result<> start_detached_thread(std::string_view name, std::size_t stack_size,
                                           std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) return std::unexpected(qmz_common::Error::from_errno(rc));
  int rc = ::pthread_attr_setstacksize(&attr, stack_size);
  if (rc == 0) rc = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto start = std::make_unique<ThreadStart>(ThreadStart{std::string(name), std::move(body)});
  pthread_t thread;
  if (rc == 0) rc = ::pthread_create(&thread, &attr, run_thread, start.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(qmz_common::Error::from_errno(rc));
  start.release();
  return {};
}

}  // namespace port
