// Small platform functions of the launchd integration: the owner field of the
// console device's listing, the main bundle's identifier and application termination.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace libvantorel::platform::macos {

// The third field of the first line of "/bin/ls FLAG /dev/console" that has one
// ("501" for "-n" while user 501 owns the console); empty when there is none or ls
// cannot be run. Its exit status is not looked at. Where the device's owner is not
// the console user (Linux), the field names the user port::console_owner() gives.
std::string console_user_field(std::string_view flag);
// The third field of the first such line of a listing (split at Unicode white space).
std::string third_field_of_listing(std::string_view listing);

// The identifier of the bundle holding this executable, or none.
std::optional<std::string> main_bundle_identifier();

// Asks the graphical application to terminate (this build has none: nothing happens).
void terminate_application();

}  // namespace libvantorel::platform::macos
