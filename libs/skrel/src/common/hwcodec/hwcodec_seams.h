// The codec-state seam of tests and the developers' tools: linking hwcodec_seams.cpp
// makes the process-wide state of hwcodec.h replaceable, in place of the release's
// fixed one (codec_state.cpp).
#pragma once

#include "libs/skrel/src/common/hwcodec/hwcodec.h"

namespace skrel::common::hwcodec {

// The steps later probes run (a default-constructed value: the real ones).
void set_codec_probe_steps(CodecProbeSteps steps);
// A fresh state: no record applied, no probe started, the real steps. A probe thread
// still running keeps the steps it took.
void reset_codec_state();

}  // namespace skrel::common::hwcodec
