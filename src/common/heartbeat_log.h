// Warnings of the API requests: those of a request to ".../api/heartbeat", which
// repeats all day, pass a throttle of their own call site; others are logged as they
// come. Target libvantorel::common.
#pragma once

#include <string>
#include <string_view>

#include "libs/qmz_common/src/log/log.h"
#include "libs/qmz_common/src/log/log_throttle.h"

namespace libvantorel::common {

// The URL parses and its path ends with "/api/heartbeat".
bool is_heartbeat_url(std::string_view url);
// A throttle of 600 s for one call site (left alive on purpose).
qmz_common::LogThrottle& new_heartbeat_throttle();
void log_api(qmz_common::log::Level level, bool heartbeat, qmz_common::LogThrottle& throttle,
             const std::string& message);
void warn_api(bool heartbeat, qmz_common::LogThrottle& throttle, const std::string& message);

}  // namespace libvantorel::common
