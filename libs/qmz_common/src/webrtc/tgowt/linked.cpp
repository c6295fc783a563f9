// The stack of a program that carries it (tgowt.h).
#include "libs/qmz_common/src/webrtc/tgowt/tgowt.h"

namespace qmz_common::webrtc::tgowt {

Result<PeerFactory*> program_stack_factory(asio::io_context& runtime) { return build_factory(runtime); }

}  // namespace qmz_common::webrtc::tgowt
