// The lines a generated root shell script carries right after its "#!/bin/sh" line,
// so that it runs the same tools on every platform the product builds for: a fixed
// PATH (nothing is found through an inherited one), and on Linux the macOS tools the
// scripts call, written over their Linux counterparts: ditto as "cp -aT --", chown
// with the group "wheel" read as gid 0, and xattr as a no-op (no quarantine there).
#pragma once

#include <string_view>

namespace port {

// Whole lines, each ending with a line feed.
std::string_view script_prelude() noexcept;

}  // namespace port
