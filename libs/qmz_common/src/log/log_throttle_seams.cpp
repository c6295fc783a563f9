/*
 * Keeps one atomic generation number for the process. Advancing it touches no throttle: a throttle
 * sees the difference at its next hit and clears itself.
 */
#include "libs/qmz_common/src/log/log_throttle_seams.h"

#include <atomic>

#include "libs/qmz_common/src/log/log_throttle.h"

namespace qmz_common {

namespace {

std::atomic<std::uint64_t>& generation() {
  static auto& g = *new std::atomic<std::uint64_t>(0);
  return g;
}

}  // namespace

std::uint64_t detail::log_throttle_generation() noexcept {
  return generation().load(std::memory_order_acquire);
}

void forget_log_throttles() { generation().fetch_add(1, std::memory_order_acq_rel); }

}  // namespace qmz_common
