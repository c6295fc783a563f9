// The running process and other processes, as the rest of the system needs them.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "libs/qmz_common/src/error/error.h"

namespace port {

using qmz_common::Result;

// The executable file of this process (the target of the link, not the link).
Result<std::filesystem::path> current_executable();
// The executable file of another process.
Result<std::filesystem::path> executable_path(pid_t pid);

uid_t effective_uid() noexcept;
uid_t real_uid() noexcept;
pid_t current_pid() noexcept;

// The name the process table gives a running process (its command name); nothing
// when no process has that id.
std::optional<std::string> process_name(pid_t pid);
// Whether a process with this id runs (one we may not signal counts as running).
bool process_exists(pid_t pid) noexcept;

}  // namespace port

namespace port {

// The arguments the process was started with, as the bytes they were given in.
Result<std::vector<std::string>> process_arguments();

}  // namespace port
