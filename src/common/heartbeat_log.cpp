#include "src/common/heartbeat_log.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace libvantorel::common {

bool is_heartbeat_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(boost::core::string_view(url.data(), url.size()));
  return parsed && std::string_view(parsed->path().data(), parsed->path().size()).ends_with("/api/heartbeat");
}

qmz_common::LogThrottle& new_heartbeat_throttle() { return *new qmz_common::LogThrottle(std::chrono::seconds(600)); }

void log_api(qmz_common::log::Level level, bool heartbeat, qmz_common::LogThrottle& throttle,
             const std::string& message) {
  if (heartbeat)
    LOG_THROTTLED(throttle, level, "libvantorel::common", "{}", message);
  else
    QMZ_LOG(level, "libvantorel::common", "{}", message);
}

void warn_api(bool heartbeat, qmz_common::LogThrottle& throttle, const std::string& message) {
  log_api(qmz_common::log::Level::Warn, heartbeat, throttle, message);
}

}  // namespace libvantorel::common
