/*
 * Turns the stored text into grants and back, and folds the older device list into them. A read
 * decodes, decrypts and parses; a failure in one of these steps clears the stored fields and
 * yields fresh grants, while a failure to fetch the fields is returned to the caller. A non-empty
 * legacy list is then migrated, which ends in a store. Each store leaves the legacy field at its
 * default, so a successful migration also removes its own input and is not repeated.
 */
#include "src/trusted_devices/storage/storage.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "libs/qmz_common/src/config/config2.h"
#include "libs/qmz_common/src/helpers/base64.h"
#include "libs/qmz_common/src/helpers/sodium.h"
#include "libs/qmz_common/src/log/log_throttle.h"
#include "libs/qmz_common/src/password_security/password_security.h"
#include "src/trusted_devices/policy/policy.h"

namespace libvantorel::trusted_devices {

namespace {

namespace config = qmz_common::config;

constexpr std::string_view kLog = "libvantorel::trusted_devices::storage";
constexpr std::int64_t kLegacyLifetimeMs = 7'776'000'000;  // 90 days

Bytes32 sha256(std::span<const std::uint8_t> data) {
  Bytes32 out{};
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

// Both callers add a non-negative span, so overflow can only be upward and the maximum stands in
// for it, where wrapping would give a negative time that looks long expired.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::numeric_limits<std::int64_t>::max();
  return r;
}

// Both fields cleared: trusted_devices "" and trusted_devices_v2 absent.
Result<> clear_stored_fields() { return config::set_trusted_device_grants(config::Config2{}); }

// Here an absent expires_at means 90 days from time, unlike in DeviceInfo, where it makes the
// record invalid.
struct LegacyDevice {
  std::vector<std::uint8_t> hwid;
  std::int64_t time = 0;
  std::optional<std::int64_t> expires_at;
  std::string id, name, platform;
};
// The pointer is never read; its type selects this overload. Only expires_at may be missing, so an
// entry without, say, hwid makes the whole list unreadable.
constexpr auto json_record(const LegacyDevice*) {
  return json::record("LegacyDevice", json::field("hwid", &LegacyDevice::hwid),
                      json::field("time", &LegacyDevice::time),
                      json::field("expires_at", &LegacyDevice::expires_at).optional(),
                      json::field("id", &LegacyDevice::id), json::field("name", &LegacyDevice::name),
                      json::field("platform", &LegacyDevice::platform));
}

// An array of LegacyDevice objects; the record reader's array form is not one of them.
std::optional<std::vector<LegacyDevice>> read_legacy_devices(std::string_view text) {
  auto doc = json::Document::parse(text);
  if (!doc || !doc->root().is_array()) return std::nullopt;
  std::vector<LegacyDevice> devices;
  devices.reserve(doc->root().size());
  for (json::ValueRef element : doc->root().elements()) {
    // The element is appended before it is read. A half-filled one never gets out, because a
    // failure gives up the whole list.
    if (!element.is_object() || !json::read_value(element, devices.emplace_back())) return std::nullopt;
  }
  return devices;
}

}  // namespace

std::int64_t now_ms() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return duration_cast<milliseconds>(since).count();
}

bool is_valid_at(const Record& r, std::int64_t now) noexcept {
  // Both limits are sharp: with now = 1000, a time of 1000 is valid and 1001 is not, while an
  // expiry of 1000 is over and 1001 still holds.
  if (r.info.time > now || !r.info.expires_at) return false;
  return *r.info.expires_at == 0 || now < *r.info.expires_at;
}

Bytes32 record_id(const Record& r) { return sha256(r.origin ? *r.origin : r.verifier); }

std::int64_t capped_expiry(std::uint32_t days, std::int64_t now) noexcept {
  std::int64_t span;
  // The days are widened before multiplying. Even 4,294,967,295 days come to about 3.7e17 ms,
  // which fits, so saturation comes from the addition.
  if (__builtin_mul_overflow(static_cast<std::int64_t>(days), kDayMs, &span))
    return std::numeric_limits<std::int64_t>::max();
  return saturating_add(now, span);
}

bool same_bytes(const Bytes32& a, const Bytes32& b) noexcept {
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

Grants fresh_grants() { return Grants{}; }

Result<> reset_grants(Grants& grants, std::optional<Bytes32> scope) {
  // sodium_init returns 1 when it has already run, so only a negative result is a failure.
  // Returning here leaves the grants untouched.
  if (sodium_init() < 0) return qmz_common::fail("Could not initialize secure random generation");
  randombytes_buf(grants.generation.data(), grants.generation.size());
  grants.records.clear();
  grants.scope = scope;
  return {};
}

Result<> store_grants(const Grants& grants) {
  const std::string text = json::to_json(grants);
  auto sealed = qmz_common::symmetric_crypt(
      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, true);
  if (!sealed) return qmz_common::fail("Could not encrypt trusted-device grants");
  // The legacy field keeps its empty default, so this write also clears the legacy list. Migration
  // relies on that.
  config::Config2 fields;
  fields.trusted_devices_v2 = qmz_common::TomlValue::string("00" + qmz_common::base64_encode(*sealed));
  return config::set_trusted_device_grants(fields);
}

Result<Grants> read_stored_grants() {
  // Static, so all calls in the process share one 30-second throttle.
  static qmz_common::LogThrottle revoke_throttle{std::chrono::seconds(30)};
  auto fields = config::get_trusted_device_grants();
  // A config error is passed on without clearing anything; only text that was fetched and proves
  // unreadable is revoked.
  if (!fields) return std::unexpected(fields.error());
  const auto& [grants_text, legacy_text] = *fields;
  Grants grants = fresh_grants();
  if (!grants_text.empty()) {
    // The lambda lets each step return its own reason while revocation is handled in one place.
    auto decoded = [&]() -> Result<Grants> {
      // A bare "00" passes this test and decodes to no bytes, so it is rejected by decryption, not
      // as invalid text.
      auto bytes = grants_text.size() > 1 && grants_text.starts_with("00")
                       ? qmz_common::base64_decode(std::string_view(grants_text).substr(2))
                       : std::nullopt;
      if (!bytes) return qmz_common::fail("Invalid encrypted trusted-device grants");
      auto plain = qmz_common::symmetric_crypt(*bytes, false);
      if (!plain) return qmz_common::fail("Could not decrypt trusted-device grants");
      auto parsed = json::from_json<Grants>(
          std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
      if (!parsed) return qmz_common::fail("Invalid trusted-device grants");
      return std::move(*parsed);
    }();
    if (!decoded) {
      LOG_THROTTLED(revoke_throttle, qmz_common::log::Level::Warn, kLog,
                    "Revoking unreadable trusted-device grants: {}", decoded.error().message());
      // Both fields go, so a legacy list stored beside unreadable grants is dropped without being
      // migrated.
      if (auto cleared = clear_stored_fields(); !cleared) return std::unexpected(cleared.error());
      return fresh_grants();
    }
    grants = std::move(*decoded);
  }
  if (legacy_text.empty()) return grants;
  // The flag tells migration whether grants were stored at all, which the fresh value alone would
  // not show.
  return migrate_legacy_devices(std::move(grants), grants_text.empty(), legacy_text);
}

// Nothing is decrypted, so the answer is also true for grants that the next read would revoke.
Result<bool> grants_stored() {
  auto v2 = config::has_trusted_devices_v2();
  if (!v2) return std::unexpected(v2.error());
  if (*v2) return true;
  auto fields = config::get_trusted_device_grants();
  if (!fields) return std::unexpected(fields.error());
  return !fields->second.empty();
}

bool prune_records(Grants& grants, std::int64_t now) {
  const std::size_t before = grants.records.size();
  std::erase_if(grants.records, [&](const Record& r) { return !is_valid_at(r, now); });
  // Sorting oldest first lets the limit below drop from the front; stability keeps equal times in
  // their stored order.
  std::stable_sort(grants.records.begin(), grants.records.end(),
                   [](const Record& a, const Record& b) { return a.info.time < b.info.time; });
  const std::size_t current = static_cast<std::size_t>(
      std::count_if(grants.records.begin(), grants.records.end(), [](const Record& r) { return !r.legacy; }));
  if (current > kMaxRecords) {
    // The oldest non-legacy records go; legacy records are not counted and stay.
    std::size_t drop = current - kMaxRecords;
    // The counter is captured by reference, so copies of the predicate share it. With 130
    // non-legacy records, drop starts at 2 and the two oldest go.
    std::erase_if(grants.records, [&](const Record& r) {
      if (drop == 0 || r.legacy) return false;
      --drop;
      return true;
    });
  }
  // Reordering alone returns false; only a removal counts as a change.
  return grants.records.size() < before;
}

// Shortens lifetimes to the period but never lengthens a dated one. Repeating the call later with
// the same days keeps the earlier expiry, since it lies below the new cap. A period of 0
// overwrites dated expiries with 0, and the old dates are lost.
bool apply_expiration_period(Grants& grants, std::uint32_t days, std::int64_t now) {
  bool changed = prune_records(grants, now);
  const std::int64_t cap = days > 0 ? capped_expiry(days, now) : 0;
  for (Record& r : grants.records) {
    std::int64_t e = r.info.expires_at.value_or(0);
    // With a cap 30 days ahead, an expiry in 10 days stays, while one in 40 days or a
    // never-expiring 0 becomes the cap.
    const std::int64_t next = cap != 0 ? ((e != 0 && e < cap) ? e : cap) : 0;
    if (!r.info.expires_at || *r.info.expires_at != next) {
      r.info.expires_at = next;
      changed = true;
    }
  }
  return changed;
}

std::optional<Bytes32> legacy_verifier(std::span<const std::uint8_t> hwid, const DeviceInfo& info) {
  if (hwid.empty()) return std::nullopt;
  // The verifier hashes these exact bytes, such as [[1,2],"a","b","c"]. A change in member order,
  // spacing or escaping would give every legacy device another verifier. Times are left out.
  const std::string text = json::to_json(std::tuple<std::vector<std::uint8_t>, std::string,
                                                    std::string, std::string>{
      std::vector<std::uint8_t>(hwid.begin(), hwid.end()), info.id, info.name, info.platform});
  return sha256({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

Result<Grants> migrate_legacy_devices(Grants grants, bool grants_text_empty,
                                      std::string_view legacy_text) {
  // Read before anything is stored, so a failure here leaves both fields as they were.
  auto scope = read_authentication_scope();
  if (!scope) return std::unexpected(scope.error());
  if (grants_text_empty) {
    if (auto r = reset_grants(grants, scope->scope); !r) return std::unexpected(r.error());
  } else if (!grants.scope || !same_bytes(*grants.scope, scope->scope)) {
    // Grants of another scope: the legacy list is dropped, the grants kept as they are.
    if (auto r = store_grants(grants); !r) return std::unexpected(r.error());
    return grants;
  }
  auto plain = qmz_common::decrypt_str_or_original(legacy_text, "00");
  // From here to the final store a failure returns without writing, so the list stays for a later
  // attempt.
  if (!plain.decrypted) return qmz_common::fail("Could not decrypt legacy trusted devices");
  auto devices = read_legacy_devices(plain.value);
  if (!devices) return qmz_common::fail("Invalid legacy trusted devices");
  const std::int64_t now = now_ms();
  for (const LegacyDevice& d : *devices) {
    const DeviceInfo info{d.time, d.expires_at, d.id, d.name, d.platform};
    auto verifier = legacy_verifier(d.hwid, info);
    if (!verifier) continue;
    // A stored 0 stays "never" at this point; only a missing expiry gets the 90 days.
    const std::int64_t expiry =
        d.expires_at ? *d.expires_at : saturating_add(d.time, kLegacyLifetimeMs);
    if (d.time > now || (expiry != 0 && now >= expiry)) continue;
    // Matches record_id for a record without origin. A stored record whose origin equals this
    // verifier also counts as the same device, and so does an earlier entry of this list.
    const Bytes32 id = sha256(*verifier);
    if (std::any_of(grants.records.begin(), grants.records.end(),
                    [&](const Record& r) { return same_bytes(record_id(r), id); }))
      continue;
    Record record;
    record.verifier = *verifier;
    record.info = DeviceInfo{d.time, expiry, d.id, d.name, d.platform};
    record.legacy = true;
    grants.records.push_back(std::move(record));
  }
  // Also sorts the added records in by time and caps those that never expire.
  apply_expiration_period(grants, scope->expiration_days, now);
  if (auto r = store_grants(grants); !r) return std::unexpected(r.error());
  return grants;
}

}  // namespace libvantorel::trusted_devices
