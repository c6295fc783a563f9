// The WebRTC stack of a program that carries none: the service (tgowt/tgowt.h).
#include "libs/qmz_common/src/webrtc/tgowt/tgowt.h"

namespace qmz_common::webrtc::tgowt {

Result<PeerFactory*> program_stack_factory(asio::io_context&) {
  return fail("this program carries no WebRTC stack");
}

}  // namespace qmz_common::webrtc::tgowt
