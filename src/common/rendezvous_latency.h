// The latency test of the configured rendezvous servers, run on a thread of its own
// per request: with two or more candidates, every server is connected to at once
// (18000 ms each, port 21116 when the text has none) and the time until its
// connection stood is reported to the configuration's latency table (microseconds,
// -1 for a failure) under the text as listed; the table, which picks the fastest
// server as the chosen one, is emptied when all have reported.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "libs/qmz_common/src/helpers/async.h"

namespace libvantorel::common {

inline constexpr std::uint64_t kLatencyConnectTimeoutMs = 18000;

// Thread body: a runtime of its own running test_rendezvous_latency to the end.
void test_rendezvous_latency_blocking();
qmz_common::Task<void> test_rendezvous_latency();
qmz_common::Task<void> measure_rendezvous_latency(std::string server);

// Called after each report with the server text and the latency (the developers'
// driver shows them); none is installed in the service. Set before a test starts.
using LatencyObserver = std::function<void(const std::string& server, std::int64_t latency)>;
void set_latency_observer(LatencyObserver observer);

}  // namespace libvantorel::common
