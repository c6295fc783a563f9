// The service's logger: files "{base}_rCURRENT.log" in the log directory plus the
// logger's name, rotated at 16 MiB or a new local day, 90 kept, written directly.
// The level filter comes from VANTOREL_LOG when it is set, is UTF-8 and
// parses without error, else from the built-in default.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "libs/qmz_common/src/log/log.h"

namespace libvantorel {

// The built-in level filter: debug, with the chatty network libraries quieter.
inline constexpr std::string_view kDefaultLogSpec =
    "debug,curl=warn,curl::connection=warn,openssl=warn,webrtc=warn,webrtc::ice=error,"
    "webrtc::peer_connection=error,wayland=warn";

inline constexpr const char* kLogSpecEnv = "VANTOREL_LOG";

// The level filter in force: the environment's when usable, else the default.
qmz_common::log::LogSpec service_log_spec();

struct LoggerHandle {
  std::shared_ptr<qmz_common::log::Sink> sink;
};

// Sets up the process-wide logger once; a later call changes nothing and gives no
// handle. A set-up that fails installs nothing and reports nothing. With `async` the
// records go through a background writer flushed every second.
std::optional<LoggerHandle> init_service_logger(std::string_view name, bool async);

}  // namespace libvantorel
