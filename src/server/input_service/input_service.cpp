#include "src/server/input_service/input_service.h"

#include <mutex>

#include "libs/qmz_common/src/log/log.h"

namespace libvantorel::server::input_service {

void fix_key_down_timeout_at_exit() {
  static std::once_flag once;
  std::call_once(once, [] {
    LOG_INFO("libvantorel::server::input_service", "fix_key_down_timeout_at_exit");
  });
}

}  // namespace libvantorel::server::input_service
