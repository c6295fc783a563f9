#include "src/trusted_devices/config/config.h"

#include <atomic>
#include <exception>

#include "src/trusted_devices/policy/policy.h"

namespace libvantorel::trusted_devices {

namespace {

struct StorageLock {
  std::mutex mutex;
  std::atomic<bool> poisoned{false};
};

StorageLock& TRUSTED_DEVICE_STORAGE_LOCK() {
  static auto& lock = *new StorageLock();
  return lock;
}

}  // namespace

StorageLockGuard::StorageLockGuard(std::unique_lock<std::mutex> lock)
    : lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}

StorageLockGuard::~StorageLockGuard() {
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_)
    TRUSTED_DEVICE_STORAGE_LOCK().poisoned.store(true);
}

void clear_storage_lock_poison() { TRUSTED_DEVICE_STORAGE_LOCK().poisoned.store(false); }

Result<StorageLockGuard> lock_trusted_device_storage() {
  auto& l = TRUSTED_DEVICE_STORAGE_LOCK();
  std::unique_lock lock(l.mutex);
  if (l.poisoned.load()) return qmz_common::fail("Trusted-device storage lock is poisoned");
  return StorageLockGuard(std::move(lock));
}

Result<> apply_synced_config_with_grants(qmz_common::config::Config config,
                                         qmz_common::config::Config2 config2) {
  auto guard = lock_trusted_device_storage();
  if (!guard) return std::unexpected(guard.error());
  // A record that cannot be saved is answered as an error, not as a sync.
  if (auto saved = qmz_common::config::set_config(std::move(config)); !saved)
    return std::unexpected(saved.error());
  // Only the trust fields are needed after the save: the rest, a possibly large option
  // map, moves into the store instead of being copied.
  qmz_common::config::Config2 grants;
  grants.trusted_devices = config2.trusted_devices;
  grants.trusted_devices_v2 = config2.trusted_devices_v2;
  if (auto saved = qmz_common::config::set_config2(std::move(config2)); !saved)
    return std::unexpected(saved.error());
  if (auto scope = read_authentication_scope(); !scope) return std::unexpected(scope.error());
  return qmz_common::config::set_trusted_device_grants(grants);
}

}  // namespace libvantorel::trusted_devices
