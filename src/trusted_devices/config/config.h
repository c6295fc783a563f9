// Configuration sync with trusted-device grants, and the lock that serialises every
// trusted-device operation. A received Config and Config2 replace root's records;
// the received trusted-device fields are written only after the settings they depend
// on were saved and found to agree with memory. TRUSTED_DEVICE_STORAGE_LOCK is taken
// before any configuration lock and is not re-entrant.
#pragma once

#include <mutex>

#include "libs/qmz_common/src/config/config.h"
#include "libs/qmz_common/src/config/config2.h"
#include "libs/qmz_common/src/error/error.h"

namespace libvantorel::trusted_devices {

using qmz_common::Result;

// Held while it lives. A holder left by an exception marks the lock poisoned for the
// rest of the process.
class StorageLockGuard {
 public:
  StorageLockGuard(StorageLockGuard&&) noexcept = default;
  ~StorageLockGuard();

 private:
  friend Result<StorageLockGuard> lock_trusted_device_storage();
// Takes the poisoned mark away. Nothing in the service calls it; a test program does,
// so each case starts as a fresh process would.
void clear_storage_lock_poison();
  explicit StorageLockGuard(std::unique_lock<std::mutex> lock);
  std::unique_lock<std::mutex> lock_;
  int exceptions_ = 0;
};

// Blocks until the lock is free; "Trusted-device storage lock is poisoned" when a
// holder failed while holding it.
Result<StorageLockGuard> lock_trusted_device_storage();
// Takes the poisoned mark away. Nothing in the service calls it; a test program does,
// so each case starts as a fresh process would.
void clear_storage_lock_poison();

Result<> apply_synced_config_with_grants(qmz_common::config::Config config,
                                         qmz_common::config::Config2 config2);

}  // namespace libvantorel::trusted_devices
