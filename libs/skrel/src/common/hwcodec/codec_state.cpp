// The process's codec state as a release has it (tests link hwcodec_seams.cpp instead).
#include "libs/skrel/src/common/hwcodec/hwcodec.h"

namespace skrel::common::hwcodec {

detail::CodecState& detail::codec_state() {
  static auto& state = *new CodecState();
  return state;
}

}  // namespace skrel::common::hwcodec
