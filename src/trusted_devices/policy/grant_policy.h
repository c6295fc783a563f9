// What a security change does to the trusted-device grants. A change of the permanent
// password, of the salt, or of "2fa" or "enable-trusted-devices" revokes every grant
// (stored before the change) and re-binds the empty grants to the new authentication
// scope (after it); a change of "trusted-device-expiration-days" alone caps the stored
// grants to the new period; any other option change leaves them alone. With nothing
// stored the change is simply applied. The flag of each entry point asks for a settings
// check first: with something stored, the scope must read cleanly.
// Needs: TRUSTED_DEVICE_STORAGE_LOCK (taken before any configuration lock, never
// nested; released before the settings check reads the scope), the grant storage, the
// scope. Runs on blocking-pool threads.
// Errors: the lock's, the scope's and the storage's; a salt that hash storage depends
// on is refused before anything is revoked; a setting that cannot be saved.
#pragma once

#include <string>
#include <string_view>

#include "libs/qmz_common/src/error/error.h"
#include "libs/qmz_common/src/helpers/async.h"
#include "src/trusted_devices/policy/policy.h"

namespace libvantorel::trusted_devices {

// Applies `options` as the new stored option map: decides beforehand whether "2fa" or
// "enable-trusted-devices" change (the settings check), then runs the policy on the
// blocking pool; a failed pool task is an error with its text.
qmz_common::Task<Result<>> apply_options_with_trusted_device_policy(OptionView options);
// The same on the calling thread, with that decision given.
Result<> run_trusted_device_policy(const OptionView& options, bool check_settings);
// The result of set_permanent_password (false: changing it is disabled or failed).
Result<bool> change_permanent_password_with_grants(std::string_view password, bool check_settings);
Result<> change_salt_with_grants(std::string salt, bool check_settings);

}  // namespace libvantorel::trusted_devices
