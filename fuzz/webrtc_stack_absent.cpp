// The fuzz tree's stand-in for the WebRTC stack adapter: clang refuses some of the
// stack's headers in C++23, and no fuzz target drives a real connection. The runtime
// builds as ever; every peer connection is refused.
#include "libs/qmz_common/src/webrtc/tgowt/tgowt.h"

namespace qmz_common::webrtc::tgowt {

namespace {

class Absent final : public PeerFactory {
 public:
  Result<std::shared_ptr<PeerConnection>> create_peer_connection(const PeerSettings&) override {
    return fail("this build has no WebRTC stack");
  }
};

}  // namespace

Result<PeerFactory*> program_stack_factory(asio::io_context&) {
  static Absent absent;
  return &absent;
}

}  // namespace qmz_common::webrtc::tgowt
