#include "src/common/heartbeat_log.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace libvantorel::common {

bool is_heartbeat_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(boost::core::string_view(url.data(), url.size()));
  return parsed && std::string_view(parsed->path().data(), parsed->path().size()).ends_with("/api/heartbeat");
}

qmz_common::LogThrottle& new_heartbeat_throttle() { return *new qmz_common::LogThrottle(std::chrono::seconds(600)); }

void warn_api(bool heartbeat, qmz_common::LogThrottle& throttle, const std::string& message) {
  if (heartbeat)
    LOG_THROTTLED(throttle, qmz_common::log::Level::Warn, "libvantorel::common", "{}", message);
  else
    LOG_WARN("libvantorel::common", "{}", message);
}

}  // namespace libvantorel::common
