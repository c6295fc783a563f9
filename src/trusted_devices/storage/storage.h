// The store of trusted-device grants: the records that let a remote device skip
// two-factor authentication, bound to an authentication scope. They live encrypted in
// the Config2 field trusted_devices_v2 ("00" + base64 of the field cipher over the
// compact JSON below) and are never cached: every operation reads the file afresh and
// stores what it changed. Callers hold TRUSTED_DEVICE_STORAGE_LOCK.
//
// JSON: {"scope":null|[32],"generation":[32],"records":[{"verifier":[32],"info":{
// "time":n,"expires_at":n|null,"id":"","name":"","platform":""},"legacy":b,
// "origin":[32]}]} ("origin" only when present). Readers take members in any order,
// the array form of each object, and absent optional members.
// Errors: the fixed sentences below; unreadable stored grants are revoked (cleared)
// with a throttled warning instead of failing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/qmz_common/src/error/error.h"
#include "libs/qmz_common/src/json/codec.h"

namespace libvantorel::trusted_devices {

namespace json = qmz_common::json;
using qmz_common::Result;
using Bytes32 = std::array<std::uint8_t, 32>;

// At most this many non-legacy records survive pruning.
inline constexpr std::size_t kMaxRecords = 128;
inline constexpr std::int64_t kDayMs = 86'400'000;

struct DeviceInfo {
  std::int64_t time = 0;
  std::optional<std::int64_t> expires_at;  // 0 = never; absent = invalid
  std::string id, name, platform;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

struct Record {
  Bytes32 verifier{};
  DeviceInfo info;
  bool legacy = false;
  std::optional<Bytes32> origin;
  friend bool operator==(const Record&, const Record&) = default;
};

struct Grants {
  std::optional<Bytes32> scope;
  Bytes32 generation{};
  std::vector<Record> records;
  friend bool operator==(const Grants&, const Grants&) = default;
};

constexpr auto json_record(const DeviceInfo*) {
  return json::record("DeviceInfo", json::field("time", &DeviceInfo::time),
                      json::field("expires_at", &DeviceInfo::expires_at).optional(),
                      json::field("id", &DeviceInfo::id), json::field("name", &DeviceInfo::name),
                      json::field("platform", &DeviceInfo::platform));
}
constexpr auto json_record(const Record*) {
  return json::record("Record", json::field("verifier", &Record::verifier),
                      json::field("info", &Record::info),
                      json::field("legacy", &Record::legacy).optional(),
                      json::field("origin", &Record::origin).omit_empty().optional());
}
constexpr auto json_record(const Grants*) {
  return json::record("Grants", json::field("scope", &Grants::scope).optional(),
                      json::field("generation", &Grants::generation),
                      json::field("records", &Grants::records));
}

// Milliseconds since the Unix epoch; 0 before it.
std::int64_t now_ms();
// time not after now, expires_at present, and 0 or after now.
bool is_valid_at(const Record& record, std::int64_t now) noexcept;
// SHA-256 of the origin when present, else of the verifier.
Bytes32 record_id(const Record& record);
// now + days * 86,400,000, saturating.
std::int64_t capped_expiry(std::uint32_t days, std::int64_t now) noexcept;
bool same_bytes(const Bytes32& a, const Bytes32& b) noexcept;  // constant time

// Fresh grants: no scope, zero generation, no records.
Grants fresh_grants();
Result<> reset_grants(Grants& grants, std::optional<Bytes32> scope);
Result<> store_grants(const Grants& grants);
Result<Grants> read_stored_grants();
// The Config2 file holds grants (a non-empty trusted_devices_v2) or a legacy list.
Result<bool> grants_stored();
bool prune_records(Grants& grants, std::int64_t now);
bool apply_expiration_period(Grants& grants, std::uint32_t days, std::int64_t now);

// The legacy list (Config2 field trusted_devices).
std::optional<Bytes32> legacy_verifier(std::span<const std::uint8_t> hwid, const DeviceInfo& info);
// Moves the still-valid legacy devices into `grants` (or drops the list when the grants
// belong to another scope) and stores the result.
Result<Grants> migrate_legacy_devices(Grants grants, bool grants_text_empty,
                                      std::string_view legacy_text);

}  // namespace libvantorel::trusted_devices
