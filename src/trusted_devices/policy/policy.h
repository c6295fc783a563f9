// The authentication scope of the trusted-device grants: a SHA-256 digest of the
// permanent-password verifier, the salt, the "2fa" option and whether trusted devices
// are on, plus the grant lifetime ("trusted-device-expiration-days"). Grants are bound
// to it; read_authentication_scope computes it from memory and from the configuration
// files and fails when the two disagree, so no grant operation runs on settings that
// the files do not hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "libs/qmz_common/src/error/error.h"
#include "src/trusted_devices/storage/storage.h"

namespace libvantorel::trusted_devices {

using OptionView = std::unordered_map<std::string, std::string>;

struct AuthScope {
  std::optional<Bytes32> password_hash;
  std::string salt;
  std::string two_factor;
  bool enabled = true;
  std::uint32_t expiration_days = 90;
  Bytes32 scope{};
};

// The password fields of the Config record (as the file or memory holds them).
struct PasswordRecord {
  std::string password;
  std::string salt;
};

AuthScope compute_authentication_scope(const PasswordRecord& password, const OptionView& options,
                                       bool stored_form);
// Defaults, then `stored` over them, then the forced settings over those.
OptionView effective_options_with(const OptionView& stored);
// "2fa" or "enable-trusted-devices" differ in presence or value.
bool trusted_device_options_changed(const OptionView& a, const OptionView& b);
// 0, 1, 7, 30 or 90 from "trusted-device-expiration-days" (90 when absent, empty or
// invalid; invalid values are warned about, throttled).
std::uint32_t trusted_device_expiration_days(const OptionView& options);
Result<AuthScope> read_authentication_scope();

}  // namespace libvantorel::trusted_devices
