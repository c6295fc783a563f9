// The IPv6 probe: the public IPv6 address of this machine, kept in IPV6_PROBE_STATE.
// First the local source address the system would use towards a public IPv6
// resolver (kept when it is global unicast, 2000::/3), then the address that public
// STUN servers see, asked of all of them at once over IPv6: the first answer wins
// and replaces the local one. Probes begin at most once per 60 seconds; a probe that
// finds nothing keeps the address found before. Stored addresses have port 0.
//
// Lock: IPV6_PROBE_STATE's mutex, held only to test and set the probe time and to
// store the address; no other lock is taken under it.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "libs/qmz_common/src/error/error.h"
#include "libs/qmz_common/src/helpers/async.h"
#include "libs/qmz_common/src/helpers/join_handle.h"
#include "src/common/stun_client.h"

namespace libvantorel::common {

inline constexpr std::chrono::seconds kIpv6ProbeSpacing{60};
inline constexpr std::uint64_t kStunFanoutDeadlineMs = 5000;

struct Ipv6ProbeState {
  std::mutex lock;
  std::optional<std::chrono::steady_clock::time_point> last_probe;
  std::optional<UdpEndpoint> public_ipv6;
};
Ipv6ProbeState& IPV6_PROBE_STATE();

// What a probe asks: STUN servers as host:port texts, and the resolver as
// "[address]:port".
struct Ipv6ProbeTargets {
  std::vector<std::string> stun_servers;
  std::string resolver;
};
// The built-in ones: the "stun:" entries of the built-in STUN list without that
// prefix, in list order, and the built-in resolver.
Ipv6ProbeTargets default_ipv6_probe_targets();

// A copy of the address found last, if any.
std::optional<UdpEndpoint> public_ipv6();

// 2000::/3: the top three bits of the first byte are 001.
bool is_global_unicast_v6(const boost::asio::ip::address& address) noexcept;

// The thread body: a runtime of its own running ipv6_probe to the end.
void ipv6_probe_blocking();
void ipv6_probe_blocking(const Ipv6ProbeTargets& targets);

qmz_common::Task<void> ipv6_probe(Ipv6ProbeTargets targets);
// The local probe; the started STUN task, or none when the last probe began less
// than 60 seconds ago.
qmz_common::Task<std::optional<qmz_common::JoinHandle>> probe_local_ipv6(Ipv6ProbeTargets targets);
// All servers at once within 5000 ms; logs and stores the outcome.
qmz_common::Task<void> stun_ipv6_fanout(std::vector<std::string> servers);

// A closer of one running query: closing its socket ends it soon, and the signal
// (bound to the query's task) ends a wait for its name's lookup at once.
struct StunQueryControl {
  std::optional<boost::asio::ip::udp::socket> socket;
  boost::asio::cancellation_signal cancel;
  bool dropped = false;
  void drop();
};
// Errors: "Failed to resolve STUN ipv6 server address: {server}", "STUN server
// returned non-IPv6 address: {address}", the socket's and the STUN client's errors.
qmz_common::Task<qmz_common::Result<UdpEndpoint>> stun_ipv6_query(std::string server,
                                                                  StunQueryControl& control);

}  // namespace libvantorel::common
