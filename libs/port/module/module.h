// Modules: the parts of the program that call a large shared library the daemon
// rarely needs (the X11 client libraries, ICU), kept in shared objects beside the
// executable and loaded on first use, so the idle daemon maps only what it uses. A
// module resolves what it needs of the program in the executable itself (the
// programs that load modules export just that: cmake/module_exports.list).
//
// The file is looked up only in the directory of the running executable (never
// through a search path: the daemon runs as root). Loading is the caller's first use;
// callers keep the entry they get.
#pragma once

#include <string_view>

#include "libs/qmz_common/src/error/error.h"

namespace port {

using qmz_common::Result;

// The shared-object file of a module: "libvantorel_{name}.so".
std::string module_file(std::string_view name);

// Loads module `name` and gives the address of its C symbol `entry`. Fails with
// "cannot load the {name} module: {reason}" (the reason names the file) when the
// file is missing or does not load, or lacks the entry.
Result<void*> load_module_entry(std::string_view name, const char* entry);

}  // namespace port
