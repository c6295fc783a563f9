// The throttles' generation as a release has it: one for the whole process (tests link
// log_throttle_seams.cpp instead).
#include "libs/qmz_common/src/log/log_throttle.h"

namespace qmz_common {

std::uint64_t detail::log_throttle_generation() noexcept { return 0; }

}  // namespace qmz_common
