/*
 * Runs one management command against the stored grants and turns the outcome into a reply.
 * run_trusted_device_management takes the storage lock and picks a handler; the handlers rely on
 * that lock and must not take it again. List and Renew load through load_grants_for_scope, which
 * insists on the current authentication scope and may itself write. Clear and Remove do without
 * that match, so grants can be withdrawn even when the settings are out of sync. Both List and
 * Renew use next_valid_record to decide which ids count as valid.
 */
#include "src/trusted_devices/management/management.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "libs/qmz_common/src/log/log_throttle.h"
#include "src/trusted_devices/config/config.h"
#include "src/trusted_devices/policy/policy.h"

namespace libvantorel::trusted_devices {

namespace {

using ipc::TrustedDeviceReply;
using RecordIds = std::vector<ipc::TrustedDeviceRecordId>;

constexpr std::string_view kLog = "libvantorel::trusted_devices";

// One entry of the device list; members in alphabetical order.
struct ListedDevice {
  std::optional<std::int64_t> expires_at;
  std::string id, name, platform;
  Bytes32 record_id{};
  std::int64_t time = 0;
};
constexpr auto json_record(const ListedDevice*) {
  return json::record("ListedDevice", json::field("expires_at", &ListedDevice::expires_at),
                      json::field("id", &ListedDevice::id), json::field("name", &ListedDevice::name),
                      json::field("platform", &ListedDevice::platform),
                      json::field("record_id", &ListedDevice::record_id),
                      json::field("time", &ListedDevice::time));
}
struct DeviceList {
  std::vector<ListedDevice> devices;
};
constexpr auto json_record(const DeviceList*) {
  return json::record("DeviceList", json::field("devices", &DeviceList::devices));
}

TrustedDeviceReply done() { return TrustedDeviceReply::make<"Done">(); }
TrustedDeviceReply devices(const DeviceList& list) {
  return TrustedDeviceReply::make<"Devices">(json::to_json(list));
}

Result<TrustedDeviceReply> list() {
  auto stored = grants_stored();
  if (!stored) return std::unexpected(stored.error());
  // Tested before the scope is read, so with nothing stored the list is empty even if the settings
  // cannot be read, and nothing is written.
  if (!*stored) return devices({});
  auto scope = read_authentication_scope();
  if (!scope) return std::unexpected(scope.error());
  auto grants = load_grants_for_scope(scope->scope);
  if (!grants) return std::unexpected(grants.error());
  DeviceList list;
  // The cursor views grants->records without owning them, so the records must stay unchanged while
  // the walk lasts.
  RecordCursor cursor{grants->records, now_ms()};
  while (auto valid = next_valid_record(cursor)) {
    const DeviceInfo& info = valid->record->info;
    list.devices.push_back({info.expires_at, info.id, info.name, info.platform, valid->id, info.time});
  }
  return devices(list);
}

Result<TrustedDeviceReply> clear() {
  // Static, so the 30-second window spans commands and does not start anew with each Clear.
  static qmz_common::LogThrottle unreadable{std::chrono::seconds(30)};
  auto stored = grants_stored();
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return done();
  std::optional<Bytes32> scope;
  // An unreadable scope does not stop the revocation. The empty grants are then stored bound to
  // nothing, and load_grants_for_scope refuses them until a later Clear can read the scope.
  if (auto read = read_authentication_scope()) {
    scope = read->scope;
  } else {
    LOG_THROTTLED(unreadable, qmz_common::log::Level::Warn, kLog,
                  "Cannot read trusted-device authentication settings; revoking grants without an "
                  "authentication scope: {}",
                  read.error().message());
  }
  Grants grants = fresh_grants();
  if (auto r = reset_grants(grants, scope); !r) return std::unexpected(r.error());
  if (auto r = store_grants(grants); !r) return std::unexpected(r.error());
  return done();
}

bool named(const RecordIds& ids, const Bytes32& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

Result<TrustedDeviceReply> remove(const RecordIds& ids) {
  auto grants = read_stored_grants();
  if (!grants) return std::unexpected(grants.error());
  const auto removed =
      std::erase_if(grants->records, [&](const Record& r) { return named(ids, record_id(r)); });
  // Ids that match nothing are not an error, and without a match the file is not written.
  if (removed > 0) {
    if (auto r = store_grants(*grants); !r) return std::unexpected(r.error());
  }
  return done();
}

Result<TrustedDeviceReply> renew(const RecordIds& ids) {
  auto scope = read_authentication_scope();
  if (!scope) return std::unexpected(scope.error());
  if (!scope->enabled || scope->two_factor.empty())
    return qmz_common::fail("Trusted devices require two-factor authentication to be enabled");
  if (scope->expiration_days == 0) return qmz_common::fail("Trusted devices are configured to never expire");
  auto grants = load_grants_for_scope(scope->scope);
  if (!grants) return std::unexpected(grants.error());
  const std::int64_t now = now_ms();
  RecordCursor cursor{grants->records, now};
  // Run only to fill cursor.seen, which must hold every valid id before the check below.
  while (next_valid_record(cursor)) {
  }
  // All ids are checked before a record is touched, so one stale id beside a valid one refuses the
  // whole request.
  for (const Bytes32& id : ids)
    if (!cursor.seen.contains(id))
      return qmz_common::fail("Trusted device expired or was revoked; refresh the list");
  // Worked out once, so records sharing an id get the same expiry: for 7 days, now + 604'800'000
  // ms.
  const std::int64_t expiry = capped_expiry(scope->expiration_days, now);
  for (Record& r : grants->records)
    if (named(ids, record_id(r))) r.info.expires_at = expiry;
  if (auto r = store_grants(*grants); !r) return std::unexpected(r.error());
  return done();
}

}  // namespace

std::optional<ValidRecord> next_valid_record(RecordCursor& cursor) {
  while (cursor.next < cursor.records.size()) {
    // The index advances before the tests, so a skipped record is not seen again and the next call
    // resumes behind the last one yielded.
    const Record& r = cursor.records[cursor.next++];
    // Comes before the id is remembered; otherwise an expired record would hide a later valid one
    // with the same id.
    if (!is_valid_at(r, cursor.now)) continue;
    const Bytes32 id = record_id(r);
    if (cursor.seen.insert(id).second) return ValidRecord{&r, id};
  }
  return std::nullopt;
}

Result<Grants> load_grants_for_scope(const Bytes32& scope) {
  auto grants = read_stored_grants();
  if (!grants) return std::unexpected(grants.error());
  auto stored = grants_stored();
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) {
    if (auto r = reset_grants(*grants, scope); !r) return std::unexpected(r.error());
    if (auto r = store_grants(*grants); !r) return std::unexpected(r.error());
  } else if (!grants->scope || !same_bytes(*grants->scope, scope)) {
    // Grants under another scope, or under none, are refused and not rebound, so they do not carry
    // over to changed authentication settings.
    return qmz_common::fail("Trusted-device grants are out of sync; restart the host to synchronize");
  }
  if (prune_records(*grants, now_ms())) {
    if (auto r = store_grants(*grants); !r) return std::unexpected(r.error());
  }
  return grants;
}

Result<ipc::TrustedDeviceReply> run_trusted_device_management(const ipc::TrustedDeviceCommand& command) {
  const RecordIds* renewed = command.get_if<"Renew">();
  if (renewed && renewed->empty()) return qmz_common::fail("Select at least one trusted device");
  // Lives until the handler returns, so its read and its write form one step for other holders of
  // the lock.
  auto guard = lock_trusted_device_storage();
  if (!guard) return std::unexpected(guard.error());
  if (command.is<"List">()) return list();
  if (command.is<"Clear">()) return clear();
  if (const RecordIds* ids = command.get_if<"Remove">()) return remove(*ids);
  // Only Renew is left here, which is what makes the pointer non-null. A new kind of command needs
  // its own branch above.
  return renew(*renewed);
}

}  // namespace libvantorel::trusted_devices
