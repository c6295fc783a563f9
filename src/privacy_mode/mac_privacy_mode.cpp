/*
 * Keeps the id of the connection that owns privacy mode and passes the switching on to two
 * platform functions. An owner is recorded only after the platform has agreed to turn on. The
 * class has no lock, so its callers must run one call at a time, as the locked slot in
 * privacy_mode.cpp does.
 */
#include "src/privacy_mode/mac_privacy_mode.h"

#include "platform/macos/privacy_mode/privacy_mode.h"

namespace libvantorel::privacy_mode {

namespace {

constexpr const char* kOccupied = "Privacy occupied by another one.";
constexpr const char* kTurnOnFailed = "Failed to turn on privacy mode";
constexpr const char* kTurnOffFailed = "Failed to turn off privacy mode";
constexpr const char* kBelongsToOther = "Failed to turn off privacy mode that belongs to someone else.";

}  // namespace

MacPlatform mac_platform() { return {MacSetPrivacyMode, platform::macos::privacy_mode_active}; }

MacPrivacyModeImpl::MacPrivacyModeImpl(std::string_view key, MacPlatform platform)
    : impl_key_(key), platform_(platform) {}

// Destroying the object turns privacy mode off, so replacing an implementation cannot leave it on
// without an owner.
MacPrivacyModeImpl::~MacPrivacyModeImpl() { clear_privacy_mode(); }

// The owner is forgotten even if the platform call fails, unlike in turn_off_privacy_mode.
void MacPrivacyModeImpl::clear_privacy_mode() {
  (void)platform_.set_privacy_mode(false);
  owner_conn_id_ = 0;
}

Result<bool> MacPrivacyModeImpl::turn_on_privacy_mode(std::int32_t conn_id) {
  // 0 names no connection: it cannot own privacy mode.
  if (conn_id == 0) return qmz_common::fail(kTurnOnFailed);
  if (owner_conn_id_ == conn_id) {
    if (platform_.active()) return true;
    // The platform half ended privacy mode by itself: turn it on again for its owner.
    if (platform_.set_privacy_mode(true)) return true;
    // Giving up ownership lets another connection try, instead of being told that the mode is
    // occupied.
    owner_conn_id_ = 0;
    return qmz_common::fail(kTurnOnFailed);
  }
  if (owner_conn_id_ != 0) return qmz_common::fail(kOccupied);
  if (!platform_.set_privacy_mode(true)) return qmz_common::fail(kTurnOnFailed);
  owner_conn_id_ = conn_id;
  return true;
}

Result<> MacPrivacyModeImpl::turn_off_privacy_mode(std::int32_t conn_id,
                                                   std::optional<PrivacyModeState>) {
  if (auto checked = check_off_privacy_mode(conn_id); !checked) return checked;
  // On failure the owner stays recorded, so the same connection can try again.
  if (!platform_.set_privacy_mode(false)) return qmz_common::fail(kTurnOffFailed);
  owner_conn_id_ = 0;
  return {};
}

Result<bool> MacPrivacyModeImpl::check_on_privacy_mode(std::int32_t conn_id) {
  if (owner_conn_id_ == conn_id) return true;
  if (owner_conn_id_ == 0) return false;
  return qmz_common::fail(kOccupied);
}

Result<> MacPrivacyModeImpl::check_off_privacy_mode(std::int32_t conn_id) {
  // With owner 7, ids 7 and 0 pass and 9 is refused. With no owner, 9 passes too.
  if (owner_conn_id_ != conn_id && conn_id != 0 && owner_conn_id_ != 0)
    return qmz_common::fail(kBelongsToOther);
  return {};
}

std::unique_ptr<PrivacyModeImpl> new_mac_privacy_mode(std::string_view key) {
  return std::make_unique<MacPrivacyModeImpl>(key, mac_platform());
}

}  // namespace libvantorel::privacy_mode
