/*
 * Initialises libsodium inside a function-local static, so concurrent first callers wait for one
 * run.
 */
#include "libs/qmz_common/src/helpers/sodium.h"

#include <cstdlib>

#include <sodium.h>

namespace qmz_common {

void ensure_sodium() noexcept {
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();
    return true;
  }();
  (void)ready;
}

}  // namespace qmz_common
