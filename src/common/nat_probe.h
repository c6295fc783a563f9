// The NAT-type test and its restart when connections switch between direct and
// proxied. Connections are direct when no proxy is configured and "allow-websocket"
// is not "Y".
//
// The test asks the rendezvous server, over two short TCP connections from one local
// port (the second to the server's port minus one), at which port it sees each
// arrive: the same port is "ASYMMETRIC", two ports "SYMMETRIC"; the type is stored
// in Config2 and the first connection's local IP in the option "local-ip-addr".
// Through a proxy or WebSocket the test does not run and "SYMMETRIC" is stored.
//
// The thread retries after 1, 3, 7, ... seconds (at most 300) until a type is
// measured or stored; NAT_TEST_RUNNING lets only one such thread run at a time and
// is cleared on every way out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "libs/qmz_common/src/error/error.h"
#include "libs/qmz_common/src/helpers/async.h"
#include "libs/qmz_common/src/rendezvous/message.h"
#include "libs/qmz_common/src/stream/transport_stream.h"

namespace libvantorel::common {

inline constexpr std::uint64_t kNatReplyTimeoutMs = 18000;
inline constexpr std::uint64_t kNatConnectTimeoutMs = 18000;
inline constexpr std::chrono::seconds kNatTestMaxWait{300};

std::atomic<bool>& NAT_TEST_RUNNING();

// Starts the IPv6-probe thread and then the NAT-test thread (detached) when the
// direct state now differs from `prev_direct`; otherwise does nothing.
void restart_nat_test_if_changed(bool prev_direct);

// The thread body; returns at once while another one runs.
void nat_test_thread();

// The wait before the next attempt: twice the previous one plus a second, at most 300 s.
std::chrono::seconds next_nat_test_wait(std::chrono::seconds previous) noexcept;

// True when a type was measured and stored, false when an answer was missing; the
// connect and send errors as they are.
qmz_common::Task<qmz_common::Result<bool>> test_nat_type();

// One envelope's member within the time-out (18000 ms when none); one key exchange in
// front of it is skipped. None for the end of the stream, a read error, an expiry, an
// unparsable frame or a second key exchange.
qmz_common::Task<std::optional<qmz_common::rendezvous::RendezvousEnvelope::Member>>
read_rendezvous_reply(qmz_common::TransportStream& stream, std::optional<std::uint64_t> timeout_ms = std::nullopt);

// "1.234ms": a duration in milliseconds with three decimals.
std::string format_millis(std::chrono::nanoseconds elapsed);

}  // namespace libvantorel::common
