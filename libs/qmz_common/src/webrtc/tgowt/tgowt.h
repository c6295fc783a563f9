// The WebRTC stack adapter on Debian's libtgowt (the WebRTC C++ stack). Only the
// adapter's .cpp files include the stack's headers; they are compiled with the
// stack's own DCHECK setting, since class layouts in its headers follow it.
//
// Threads of its own, in sets of two: "webrtc-net" (the network thread with its socket
// server, also the signalling thread: a connection whose DTLS handshake failed must be
// released on the sequence it was made on) and "webrtc-worker", with a stack factory
// per set. One set is started with the factory; a connection made while every set
// serves one already gets a set of its own, up to kNetworkThreads sets, since all of a
// connection's SCTP and DTLS work runs on its one network thread; beyond that a new
// connection joins the set with the fewest. Stack callbacks come on the network
// thread; they copy their event, post it to the connection's strand on the WebRTC I/O
// runtime and return: no wait of ours there. A data channel's messages and
// buffered-amount changes skip the strand: they go into the channel's state under its
// short lock and wake its waiters on their own executors. Calls into the stack come
// from the runtime's tasks; a channel's sends are posted to its network thread.
//
// Settings: loopback networks are not hidden; every network address passes
// accept_candidate_ip; no multicast-DNS responder, and remote ".local" candidates are
// dropped; remote candidates wait until both descriptions are set, and a connection
// takes at most kMaxRemoteCandidates of them. A data channel queues what arrives from
// its creation on, up to kReceiveQueueBytes with every message counted at its cost
// (bytes and bookkeeping): past that it drops what comes and its next read fails (the
// stack cannot be told to stop delivering). It paces writes (waits while more than
// kPaceBytes are buffered, or while its last send is still on its way to the network
// thread), and reports a refused send as an error of the next write. Our close of
// a channel ends its reads at once. A connection is
// closed before its last reference goes; "closed" is reported once the close has
// finished (the UDP sockets are gone by then).
#pragma once

#include "libs/qmz_common/src/error/error.h"
#include "libs/qmz_common/src/helpers/async.h"
#include "libs/qmz_common/src/webrtc/stack.h"

namespace qmz_common::webrtc::tgowt {

inline constexpr std::size_t kPaceBytes = 1 << 20;
inline constexpr std::size_t kReceiveQueueBytes = 4 << 20;
inline constexpr std::size_t kMaxRemoteCandidates = 64;
inline constexpr std::size_t kNetworkThreads = 2;
inline constexpr const char kNetworkThreadName[] = "webrtc-net";
inline constexpr const char kWorkerThreadName[] = "webrtc-worker";

// Starts the first set of the stack's threads and builds the factory (leaked, never
// stopped; so are the sets it starts later); events of its connections run on
// `runtime`.
Result<PeerFactory*> build_factory(asio::io_context& runtime);

// The factory of the stack this program carries, what the runtime's build calls. The
// stack is linked, not loaded: Debian's libtgowt is an archive of position-dependent
// code, which no shared object may hold. Programs that use WebRTC (the developers'
// driver, tests, benchmarks) link the adapter, where this is build_factory
// (tgowt/linked.cpp); the service, which never reaches WebRTC, links none and maps
// none of the stack's libraries: there this fails with "this program carries no
// WebRTC stack" (webrtc/stack_absent.cpp), so the runtime's build fails and every
// connect answers "WebRTC I/O runtime unavailable".
Result<PeerFactory*> program_stack_factory(asio::io_context& runtime);

}  // namespace qmz_common::webrtc::tgowt
