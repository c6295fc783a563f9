// The process-wide table of WebRTC peers and the release rules of their handles.
//
// WEBRTC_SESSIONS maps a table key ("offer:{fingerprint}" or "answer:{fingerprint}")
// to a handle of the peer, under one asynchronous mutex (leaked). The set-up adds
// and replaces entries and counts every handle it hands out in `users`; the state
// callback removes a peer's entries when it fails or closes.
//
// A hand-off carries the set-up's handle to the connect call. Claiming it marks the
// peer claimed and takes one claim (StreamClaim): the peer is closed in the
// background when the last claimed handle goes. A hand-off dropped unclaimed while no
// other is pending and nobody claimed the peer starts close_abandoned_peer, which
// checks and marks the peer under the table lock, so a cached peer is either reused
// before it or refused after it. Closes are tasks on the WebRTC I/O runtime; no drop
// waits. Every line here is logged at debug level.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "libs/qmz_common/src/helpers/async_sync.h"
#include "libs/qmz_common/src/webrtc/stream.h"

namespace qmz_common::webrtc {

using SessionTable = std::map<std::string, WebRtcStream, std::less<>>;
AsyncLocked<SessionTable>& WEBRTC_SESSIONS();

class WebRtcHandoff;
void release_webrtc_handle(WebRtcHandoff& handoff) noexcept;

class WebRtcHandoff {
 public:
  WebRtcHandoff() = default;
  WebRtcHandoff(WebRtcHandoff&& o) noexcept : stream(std::exchange(o.stream, std::nullopt)) {}
  WebRtcHandoff& operator=(WebRtcHandoff&& o) noexcept {
    if (this != &o) {
      release_webrtc_handle(*this);
      stream = std::exchange(o.stream, std::nullopt);
    }
    return *this;
  }
  ~WebRtcHandoff();

  std::optional<WebRtcStream> stream;
};

// A hand-off of a clone of `stream`, counted in its `users`. The set-up calls it
// under the table lock.
WebRtcHandoff hand_out(const WebRtcStream& stream);

// The connect call's side: the stream out of the hand-off, claimed ("WebRTC setup
// handoff was empty" when there is none).
Result<WebRtcStream> claim_handoff(WebRtcHandoff& handoff);

// release_webrtc_handle (above) is the drop of a hand-off: see the top of this file.

// Task body: closes the peer of `clone` unless a pending hand-off or a claim appeared.
Task<void> close_abandoned_peer(WebRtcStream clone);

// On-open handler of a refused data channel: a task that closes it
// (close_rejected_channel); the peer connection stays open.
std::function<Task<void>()> reject_data_channel(std::shared_ptr<DataChannel> channel);
Task<void> close_rejected_channel(std::shared_ptr<DataChannel> channel);

}  // namespace qmz_common::webrtc
