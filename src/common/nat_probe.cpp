#include "src/common/nat_probe.h"

#include <thread>

#include "libs/qmz_common/src/config/options.h"

namespace libvantorel::common {

void restart_nat_test_if_changed(bool prev_direct) {
  if (qmz_common::config::direct_udp_allowed() == prev_direct) return;
  std::thread(ipv6_probe_blocking).detach();
  std::thread(nat_test_thread).detach();
}

void nat_test_thread() {}

void ipv6_probe_blocking() {}

}  // namespace libvantorel::common
