#include "libs/qmz_common/src/webrtc/runtime.h"

#include <exception>
#include <latch>
#include <optional>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>

#include "libs/port/thread/thread.h"
#include "libs/qmz_common/src/log/log.h"
#include "libs/qmz_common/src/webrtc/endpoint.h"
#include "libs/qmz_common/src/webrtc/tgowt/tgowt.h"

namespace qmz_common::webrtc {

namespace {

std::optional<std::string>& injected_failure() {
  static std::optional<std::string> failure;
  return failure;
}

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

struct Runtime {
  asio::io_context io{static_cast<int>(kRuntimeThreads)};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  PeerFactory* factory = nullptr;
};

Runtime* build() {
  try {
    if (auto failure = std::move(injected_failure())) throw std::runtime_error(*failure);
    // Leaked, never stopped: the guard keeps the workers running with nothing to do.
    auto* const runtime = new Runtime();
    asio::io_context* io = &runtime->io;
    // The stack's factory is part of the runtime: without it no connection can exist.
    auto factory = tgowt::build_factory(*io);
    if (!factory) throw std::runtime_error(factory.error().message());
    runtime->factory = *factory;
    // Built means running: both workers are up and named when the first caller goes on.
    std::latch started(kRuntimeThreads);
    for (std::size_t i = 0; i < kRuntimeThreads; ++i)
      std::thread([io, &started] { run_worker(*io, started); }).detach();
    started.wait();
    return runtime;
  } catch (const std::exception& e) {
    LOG_ERROR(kLogTarget, "failed to build the WebRTC I/O runtime: {}", e.what());
    return nullptr;
  }
}

Runtime* the_runtime() {
  static Runtime* const runtime = build();
  return runtime;
}

}  // namespace

asio::io_context* WEBRTC_IO_RUNTIME() {
  Runtime* runtime = the_runtime();
  return runtime ? &runtime->io : nullptr;
}

PeerFactory* webrtc_peer_factory() {
  Runtime* runtime = the_runtime();
  return runtime ? runtime->factory : nullptr;
}

bool spawn_on_runtime(Task<void> task) {
  asio::io_context* io = WEBRTC_IO_RUNTIME();
  if (!io) return false;
  asio::co_spawn(asio::make_strand(*io), std::move(task), asio::detached);
  return true;
}

void fail_first_runtime_build(std::string error) { injected_failure() = std::move(error); }

}  // namespace qmz_common::webrtc
