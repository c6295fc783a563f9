// The trusted-device management commands of a session process: List the valid grants,
// Clear them all (the legacy list too), Remove or Renew some, named by record id. Each
// command is one read-modify-write of the stored grants under
// TRUSTED_DEVICE_STORAGE_LOCK (an empty Renew is refused before the lock is taken).
// List answers the device list text, records in stored order, each record id once:
//   {"devices":[{"expires_at":n,"id":"","name":"","platform":"","record_id":[32],
//   "time":n},...]}
// Needs: the grant storage and the authentication scope.
// Errors: the lock's, the scope's and the storage's, and the fixed sentences of the
// commands ("Select at least one trusted device", ...), which go to the peer as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>

#include "libs/qmz_common/src/error/error.h"
#include "src/ipc/data/trusted_device.h"
#include "src/trusted_devices/storage/storage.h"

namespace libvantorel::trusted_devices {

Result<ipc::TrustedDeviceReply> run_trusted_device_management(const ipc::TrustedDeviceCommand& command);

// The stored grants, pruned and sorted, bound to `scope`: nothing stored gives empty
// grants bound to it (stored); grants bound elsewhere or to nothing are an error.
// The caller holds the storage lock.
Result<Grants> load_grants_for_scope(const Bytes32& scope);

// A walk over records that yields those valid at `now`, each record id once.
struct RecordCursor {
  std::span<const Record> records;
  std::int64_t now = 0;
  std::size_t next = 0;
  std::set<Bytes32> seen;  // the record ids yielded so far
};
struct ValidRecord {
  const Record* record;
  Bytes32 id;
};
std::optional<ValidRecord> next_valid_record(RecordCursor& cursor);

}  // namespace libvantorel::trusted_devices
