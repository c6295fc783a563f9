// Thread names, as the runtime and the developers' driver need them: a thread names
// itself (at most 15 bytes are kept), and the names of this process's threads can be
// listed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace port {

void name_current_thread(std::string_view name) noexcept;
// The names of every thread of this process, in no particular order.
std::vector<std::string> thread_names();

}  // namespace port
