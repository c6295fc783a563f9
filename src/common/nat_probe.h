// The NAT-type test and the IPv6 probe, restarted when connections switch between
// direct and proxied. Connections are direct when no proxy is configured and
// "allow-websocket" is not "Y".
//
// For now the two thread bodies return at once: the probes need the rendezvous
// connections, which are not in this tree yet.
#pragma once

namespace libvantorel::common {

// Starts the IPv6-probe thread and then the NAT-test thread (detached) when the
// direct state now differs from `prev_direct`; otherwise does nothing.
void restart_nat_test_if_changed(bool prev_direct);

void nat_test_thread();
void ipv6_probe_blocking();

}  // namespace libvantorel::common
