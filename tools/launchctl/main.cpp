// This build's launchctl (built, not installed): `launchctl serve` is the
// supervisor, every other verb a client of it. System tests copy it to /bin/launchctl
// inside their sandbox.
#include <string>
#include <vector>

#include "libs/port/launchd/launchd.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "serve") return port::launchd::serve();
  return port::launchd::run_client(args);
}
