#include "libs/qmz_common/src/webrtc/runtime_seams.h"

#include <atomic>

namespace qmz_common::webrtc {

namespace {

std::atomic<detail::RuntimeOnce*> g_runtime{nullptr};

detail::RuntimeOnce& current() {
  if (auto* replacement = g_runtime.load(std::memory_order_acquire)) return *replacement;
  return detail::process_runtime();
}

}  // namespace

asio::io_context* WEBRTC_IO_RUNTIME() { return current().io(); }

PeerFactory* webrtc_peer_factory() { return current().factory(); }

void replace_runtime(detail::RuntimeOnce* runtime) { g_runtime.store(runtime, std::memory_order_release); }

void fail_first_runtime_build(std::string error) {
  // Leaked, as every runtime: it may be in use until the process ends.
  replace_runtime(new detail::RuntimeOnce([error](asio::io_context&) -> Result<PeerFactory*> { return fail(error); }));
}

}  // namespace qmz_common::webrtc
