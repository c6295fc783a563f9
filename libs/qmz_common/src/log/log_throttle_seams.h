// The throttle seam of tests and the developers' tools: linking log_throttle_seams.cpp
// lets every LogThrottle of the process be started afresh (the release's generation
// never changes: log_throttle_process.cpp).
#pragma once

namespace qmz_common {

// Every throttle lets its next line through, as at process start, with no count of
// the occurrences before.
void forget_log_throttles();

}  // namespace qmz_common
