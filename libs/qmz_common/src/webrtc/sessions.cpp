/*
 * Settles who closes a peer connection whose stream was handed out. Handing out adds a user to the
 * stream's use record; claiming or releasing takes one off. When a release takes the last one and
 * nothing was claimed, a runtime task checks again under the sessions lock, then closes the
 * connection.
 */
#include "libs/qmz_common/src/webrtc/sessions.h"

#include "libs/qmz_common/src/log/log.h"
#include "libs/qmz_common/src/webrtc/runtime.h"

namespace qmz_common::webrtc {

AsyncLocked<SessionTable>& WEBRTC_SESSIONS() {
  // Leaked: close tasks on the runtime's threads may still take it at exit.
  static auto& table = *new AsyncLocked<SessionTable>();
  return table;
}

WebRtcHandoff::~WebRtcHandoff() { release_webrtc_handle(*this); }

WebRtcHandoff hand_out(const WebRtcStream& stream) {
  WebRtcHandoff handoff;
  handoff.stream = stream;
  stream.use_record->users.fetch_add(1, std::memory_order_acq_rel);
  return handoff;
}

Result<WebRtcStream> claim_handoff(WebRtcHandoff& handoff) {
  if (!handoff.stream) return fail("WebRTC setup handoff was empty");
  WebRtcStream stream = std::move(*handoff.stream);
  handoff.stream.reset();
  // Set before the count drops: otherwise another handoff's release could take the last user off,
  // see no claim and start a close.
  stream.use_record->claimed.store(true, std::memory_order_release);
  stream.claim = StreamClaim(stream.use_record, stream.peer_connection);
  stream.use_record->users.fetch_sub(1, std::memory_order_acq_rel);
  return stream;
}

void release_webrtc_handle(WebRtcHandoff& handoff) noexcept {
  if (!handoff.stream) return;
  WebRtcStream stream = std::move(*handoff.stream);
  // Moving from the optional leaves it engaged; the reset makes a second release, such as the
  // destructor's, do nothing.
  handoff.stream.reset();
  StreamUse& use = *stream.use_record;
  if (use.users.fetch_sub(1, std::memory_order_acq_rel) == 1 &&
      !use.claimed.load(std::memory_order_acquire) && WEBRTC_IO_RUNTIME())
    spawn_on_runtime(close_abandoned_peer(stream));
}

Task<void> close_abandoned_peer(WebRtcStream clone) {
  {
    auto table = co_await WEBRTC_SESSIONS().lock();
    const StreamUse& use = *clone.use_record;
    // A new handoff or a claim may have come since the task was spawned; either keeps the
    // connection open.
    if (use.users.load(std::memory_order_acquire) != 0 || use.claimed.load(std::memory_order_acquire))
      co_return;
    clone.use_record->abandoned.store(true, std::memory_order_release);
  }
  Result<void> closed;
  try {
    // The table lock ended with the block above, so a slow close doesn't hold it.
    closed = co_await clone.peer_connection->close();
  } catch (const std::exception& e) {
    closed = fail(e.what());
  }
  if (!closed) LOG_DEBUG(kLogTarget, "WebRTC close of an abandoned peer failed: {}", closed.error().message());
}

std::function<Task<void>()> reject_data_channel(std::shared_ptr<DataChannel> channel) {
  return [channel = std::move(channel)]() { return close_rejected_channel(channel); };
}

Task<void> close_rejected_channel(std::shared_ptr<DataChannel> channel) {
  auto closed = co_await channel->close();
  if (!closed) LOG_DEBUG(kLogTarget, "failed to close rejected data channel: {}", closed.error().message());
}

}  // namespace qmz_common::webrtc
