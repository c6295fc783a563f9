// The service executable.
#include <csignal>

#include "src/entry/service_main.h"

int main() {
  // A peer that closes its end must not end the service; writes report it instead.
  std::signal(SIGPIPE, SIG_IGN);
  return libvantorel::service_binary_main();
}
