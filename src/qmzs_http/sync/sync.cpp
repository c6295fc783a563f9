#include "src/qmzs_http/sync/sync.h"

#include <mutex>

namespace libvantorel::qmzs_http::sync {

namespace {

struct ApiSyncState {
  std::mutex lock;
  bool flag = false;
};

ApiSyncState& API_SYNC_STATE() {
  static auto& s = *new ApiSyncState();
  return s;
}

}  // namespace

bool api_sync_flag() {
  auto& s = API_SYNC_STATE();
  std::lock_guard lock(s.lock);
  return s.flag;
}

qmz_common::Task<void> register_switch_grant(std::string code) {
  (void)code;
  co_return;
}

}  // namespace libvantorel::qmzs_http::sync
