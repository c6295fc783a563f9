// The latency test of the configured rendezvous servers, run on a thread of its own
// per request.
//
// For now the thread body returns at once: measuring needs the connection set-up to
// the servers, which is not in this tree yet.
#pragma once

namespace libvantorel::common {

// Thread body: measures every configured rendezvous server when there are two or more.
void test_rendezvous_latency_blocking();

}  // namespace libvantorel::common
