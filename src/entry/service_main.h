// The start of the service executable: the program main applies the custom-client
// file, then either writes the launchd property lists ("--write-plists") or sets up
// the logger and runs the service main, which serves the protected "_service" IPC
// channel on the calling thread for the rest of the process's life.
#pragma once

#include <span>
#include <string>

namespace libvantorel {

// Returns the process's exit status.
int service_binary_main();
void service_main();

}  // namespace libvantorel
