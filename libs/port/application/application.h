// Starting and ending the product's graphical application.
//
// On macOS an application bundle is started through "/usr/bin/open -n" and the
// running application ends through the shared NSApplication object. This build has
// neither: a bundle is started by running its executable,
// "{bundle}/Contents/MacOS/{bundle name without .app}", and there is no application
// object, so terminating does nothing and returns.
// Errors: the system's error when the program cannot be started.
#pragma once

#include <filesystem>

#include "libs/qmz_common/src/error/error.h"

namespace port {

// Starts a new instance of the bundle, by absolute path, without waiting for it.
qmz_common::Result<> open_application(const std::filesystem::path& bundle);
// Asks the running graphical application to terminate.
void terminate_application();

}  // namespace port
