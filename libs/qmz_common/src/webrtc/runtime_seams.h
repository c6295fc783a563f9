// The runtime seam of tests and the developers' driver: linking runtime_seams.cpp puts
// a replaceable runtime behind WEBRTC_IO_RUNTIME() and webrtc_peer_factory() in place
// of the release's fixed one (runtime_process.cpp).
#pragma once

#include <string>

#include "libs/qmz_common/src/webrtc/runtime.h"

namespace qmz_common::webrtc {

// Puts `runtime` in place of the process's own (nullptr: the process's own again).
void replace_runtime(detail::RuntimeOnce* runtime);

// While it lives, the process has the runtime `runtime` instead of its own.
class ScopedRuntime {
 public:
  explicit ScopedRuntime(detail::RuntimeOnce& runtime) { replace_runtime(&runtime); }
  ~ScopedRuntime() { replace_runtime(nullptr); }
  ScopedRuntime(const ScopedRuntime&) = delete;
  ScopedRuntime& operator=(const ScopedRuntime&) = delete;
};

// From now on the process's runtime is one whose build fails with `error` (before
// any use of the runtime; for the driver's demonstration of a failed build).
void fail_first_runtime_build(std::string error);

}  // namespace qmz_common::webrtc
