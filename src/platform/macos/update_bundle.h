// Checks and reads of a staged application bundle for the root update installer.
// Every error is a value carrying the message text the installer logs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "libs/qmz_common/src/error/error.h"

namespace libvantorel::platform::macos {

// Walks the tree without following a link and changes nothing: regular files and
// directories pass; a symbolic link passes only inside a directory whose name ends
// with ".framework" (the innermost such one, `framework_root`), resolving inside
// it; anything else is refused. Returns the first error met.
qmz_common::Result<> check_bundle_tree(const std::filesystem::path& path,
                                       const std::optional<std::filesystem::path>& framework_root = std::nullopt);

// The key's value in BUNDLE/Contents/Info.plist, trimmed and not empty.
qmz_common::Result<std::string> read_bundle_plist_value(const std::string& bundle, const std::string& key);
// The "CFBundleShortVersionString" of an Info.plist file, trimmed and not empty.
qmz_common::Result<std::string> read_staged_bundle_version(const std::string& plist_path);

// Copies an installed property list, which must be a regular file (not a link).
qmz_common::Result<> copy_plist_file(const std::string& source, const std::string& destination);

}  // namespace libvantorel::platform::macos
