// The WebRTC I/O runtime: one io_context run by exactly 2 threads named "webrtc-io",
// built on first use, leaked and never stopped. Every peer connection, set-up task,
// callback and close task of the WebRTC transport runs there, whatever runtime the
// caller runs on. A build that fails logs "failed to build the WebRTC I/O runtime: {}"
// once (error level, qmz_common::webrtc) and is never retried: the runtime is then
// absent for the rest of the process. The build includes the WebRTC stack's
// threads and factory (tgowt/tgowt.h): in a program without the stack it fails.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "libs/qmz_common/src/helpers/async.h"
#include "libs/qmz_common/src/webrtc/stack.h"

namespace qmz_common::webrtc {

inline constexpr std::size_t kRuntimeThreads = 2;
inline constexpr const char kRuntimeThreadName[] = "webrtc-io";

// The runtime, or null when building it failed.
asio::io_context* WEBRTC_IO_RUNTIME();

// The WebRTC stack's peer factory, built with the runtime (either failing is the
// runtime's failed build); null without a runtime.
PeerFactory* webrtc_peer_factory();

// Runs `task` on a strand of its own on the runtime (the caller does not wait); false,
// and the task dropped unstarted, when there is no runtime.
bool spawn_on_runtime(Task<void> task);

namespace detail {

// A runtime built on the first request, with the factory `build_factory` makes, and
// never again, a failed build included (concurrent first requests build once).
class RuntimeOnce {
 public:
  using FactoryBuild = std::function<Result<PeerFactory*>(asio::io_context&)>;
  explicit RuntimeOnce(FactoryBuild build_factory);
  asio::io_context* io();
  PeerFactory* factory();
  struct Built;

 private:
  Built* build();
  Built* get();
  FactoryBuild build_factory_;
  std::once_flag once_;
  Built* built_ = nullptr;
};

// The process's runtime, on the WebRTC stack module; what WEBRTC_IO_RUNTIME() and
// webrtc_peer_factory() give in a release (runtime_process.cpp; tests link
// runtime_seams.cpp instead).
RuntimeOnce& process_runtime();

}  // namespace detail

}  // namespace qmz_common::webrtc
