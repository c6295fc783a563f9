// The operating system's product version as the version service is told it (on macOS
// "kern.osproductversion", e.g. "14.2.1"). Here: VERSION_ID of /etc/os-release, ""
// when the file or the key is missing. Never fails.
#pragma once

#include <filesystem>
#include <string>

namespace port {

std::string os_product_version();
// The same read from another os-release file (tests).
std::string os_product_version_from(const std::filesystem::path& os_release);

}  // namespace port
