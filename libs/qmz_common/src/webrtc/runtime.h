// The WebRTC I/O runtime: one io_context run by exactly 2 threads named "webrtc-io",
// built on first use, leaked and never stopped. Every peer connection, set-up task,
// callback and close task of the WebRTC transport runs there, whatever runtime the
// caller runs on. A build that fails logs "failed to build the WebRTC I/O runtime: {}"
// once (error level, qmz_common::webrtc) and is never retried: the runtime is then
// absent for the rest of the process. The build includes the WebRTC stack's
// threads and factory (tgowt/tgowt.h).
#pragma once

#include <cstddef>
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

// Test seam: makes the first build fail with `error` (called before any use).
void fail_first_runtime_build(std::string error);

}  // namespace qmz_common::webrtc
