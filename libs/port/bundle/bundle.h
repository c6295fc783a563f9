// The main bundle of this process: the application bundle whose "Contents/MacOS"
// directory holds the running executable. Its identifier is the "CFBundleIdentifier"
// of the bundle's "Contents/Info.plist"; an executable elsewhere, or a bundle whose
// list cannot be read or lacks the key, has none.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace port {

// The bundle directory (…/X.app) holding an executable, when it lies in one.
std::optional<std::filesystem::path> bundle_of_executable(const std::filesystem::path& exe);
// Looked up once; the same answer for the life of the process.
std::optional<std::string> main_bundle_identifier();

}  // namespace port
