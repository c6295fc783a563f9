// The process's runtime as a release has it (tests link runtime_seams.cpp instead).
#include "libs/qmz_common/src/webrtc/runtime.h"

namespace qmz_common::webrtc {

asio::io_context* WEBRTC_IO_RUNTIME() { return detail::process_runtime().io(); }

PeerFactory* webrtc_peer_factory() { return detail::process_runtime().factory(); }

}  // namespace qmz_common::webrtc
