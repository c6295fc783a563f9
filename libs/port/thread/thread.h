// Thread names, as the runtime and the developers' driver need them: a thread names
// itself (at most 15 bytes are kept), and the names of this process's threads can be
// listed. A detached thread can be started with a name and a stack size of its own.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/qmz_common/src/error/error.h"

namespace port {

void name_current_thread(std::string_view name) noexcept;
// The names of every thread of this process, in no particular order.
std::vector<std::string> thread_names();

// Starts a thread that is never joined, with this stack size, named `name` (as
// name_current_thread keeps it) before `body` runs. Error: the system's reason.
qmz_common::Result<> start_detached_thread(std::string_view name, std::size_t stack_size,
                                           std::function<void()> body);

}  // namespace port
