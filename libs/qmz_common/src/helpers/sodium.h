// libsodium made ready for use: once per process, cheap afterwards. A process without
// a secure random source cannot seal anything and stops.
#pragma once

namespace qmz_common {

void ensure_sodium() noexcept;

}  // namespace qmz_common
