#include "libs/qmz_common/src/webrtc/runtime.h"

#include <exception>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>

#include "libs/port/thread/thread.h"
#include "libs/qmz_common/src/log/log.h"
#include "libs/qmz_common/src/webrtc/endpoint.h"
#include "libs/qmz_common/src/webrtc/tgowt/tgowt.h"

namespace qmz_common::webrtc {

namespace {

void run_worker(asio::io_context& io, std::latch& started) {
  port::name_current_thread(kRuntimeThreadName);
  started.count_down();
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      // A task's escaping exception must not take a worker away.
      LOG_ERROR(kLogTarget, "WebRTC I/O task failed: {}", e.what());
    }
  }
}

}  // namespace

struct detail::RuntimeOnce::Built {
  asio::io_context io{static_cast<int>(kRuntimeThreads)};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  PeerFactory* factory = nullptr;
};

namespace {

// Every runtime built stays for the rest of the process (its workers never end).
detail::RuntimeOnce::Built* keep(std::unique_ptr<detail::RuntimeOnce::Built> runtime) {
  static auto& lock = *new std::mutex();
  static auto& kept = *new std::vector<std::unique_ptr<detail::RuntimeOnce::Built>>();
  std::lock_guard hold(lock);
  return kept.emplace_back(std::move(runtime)).get();
}

}  // namespace

detail::RuntimeOnce::RuntimeOnce(FactoryBuild build_factory) : build_factory_(std::move(build_factory)) {}

detail::RuntimeOnce::Built* detail::RuntimeOnce::build() {
  try {
    auto runtime = std::make_unique<Built>();
    asio::io_context* io = &runtime->io;
    // The stack's factory is part of the runtime: without it no connection can exist.
    auto factory = build_factory_(*io);
    if (!factory) throw std::runtime_error(factory.error().message());
    runtime->factory = *factory;
    // Built means running: both workers are up and named when the first caller goes on.
    std::latch started(kRuntimeThreads);
    for (std::size_t i = 0; i < kRuntimeThreads; ++i)
      std::thread([io, &started] { run_worker(*io, started); }).detach();
    started.wait();
    // Kept, never stopped: the guard keeps the workers running with nothing to do.
    return keep(std::move(runtime));
  } catch (const std::exception& e) {
    LOG_ERROR(kLogTarget, "failed to build the WebRTC I/O runtime: {}", e.what());
    return nullptr;
  }
}

detail::RuntimeOnce::Built* detail::RuntimeOnce::get() {
  std::call_once(once_, [this] { built_ = build(); });
  return built_;
}

asio::io_context* detail::RuntimeOnce::io() {
  Built* built = get();
  return built ? &built->io : nullptr;
}

PeerFactory* detail::RuntimeOnce::factory() {
  Built* built = get();
  return built ? built->factory : nullptr;
}

detail::RuntimeOnce& detail::process_runtime() {
  static auto& runtime = *new RuntimeOnce(tgowt::program_stack_factory);
  return runtime;
}

bool spawn_on_runtime(Task<void> task) {
  asio::io_context* io = WEBRTC_IO_RUNTIME();
  if (!io) return false;
  asio::co_spawn(asio::make_strand(*io), std::move(task), asio::detached);
  return true;
}

}  // namespace qmz_common::webrtc
