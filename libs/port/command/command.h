// Running another program directly (no shell, no search path): argv[0] is the
// program's absolute path. Either its standard output and error are captured and
// returned once it has ended, or they go to this process's own streams. Its standard
// input is /dev/null when captured. Errors: the program could not be started (the
// system's error, with the program's path in front).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "libs/qmz_common/src/error/error.h"

namespace port {

using qmz_common::Result;

struct ExitStatus {
  bool exited = true;  // false: ended by a signal
  int code = 0;        // the exit code, or the signal's number
  bool success() const noexcept { return exited && code == 0; }
  // "exit status: 1", or "signal: 9" for a program that a signal ended.
  std::string to_string() const;
};

struct CommandOutput {
  ExitStatus status;
  std::string out;  // the bytes as written
  std::string err;
};

Result<CommandOutput> run_captured(const std::vector<std::string>& argv);
Result<ExitStatus> run_inherited(const std::vector<std::string>& argv);

// Waits for a child to end (interrupted waits are retried).
Result<ExitStatus> wait_for_child(pid_t pid);

// Starts a program that outlives this process and is nobody's child here: started
// through an intermediate child that is reaped at once, in a process group of its
// own, its standard streams on /dev/null and no descriptor above 2 left open. Not
// waited for. Errors: the fork's, or the exec's with the program's path in front.
Result<> spawn_detached(const std::vector<std::string>& argv);

// The platform's copy of a directory tree to a new path, metadata kept ("ditto").
std::vector<std::string> tree_copy_command(const std::string& source, const std::string& destination);

}  // namespace port
