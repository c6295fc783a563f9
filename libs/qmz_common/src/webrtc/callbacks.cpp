/*
 * Builds the handlers for a peer connection's state changes, incoming data channels and local ICE
 * candidates. Each handler is a small closure that copies its captures into a plain coroutine. The
 * parts meet in shared state: an arriving channel is put into the slot, from which the state
 * handler later takes it to close it, and opening a channel publishes Connected where a failed or
 * closed peer publishes Closed. Local candidates pass through a shared sink to a text sender until
 * gathering ends.
 */
#include "libs/qmz_common/src/webrtc/callbacks.h"

#include <mutex>
#include <optional>
#include <vector>

#include "libs/qmz_common/src/json/writer.h"
#include "libs/qmz_common/src/log/log.h"
#include "libs/qmz_common/src/log/log_throttle.h"
#include "libs/qmz_common/src/log/outside_text.h"
#include "libs/qmz_common/src/webrtc/runtime.h"
#include "libs/qmz_common/src/webrtc/sessions.h"

namespace qmz_common::webrtc {

namespace {

Task<void> ignore_candidate(std::shared_ptr<const IceCandidate>);

Task<void> peer_state_changed(PeerState s, std::shared_ptr<DataChannelSlot> slot, WatchSender<ConnState> state,
                              std::weak_ptr<PeerConnection> peer, std::shared_ptr<std::atomic<bool>> disconnected) {
  const std::string_view name = peer_state_name(s);
  LOG_DEBUG(kLogTarget, "WebRTC session peer connection state: {}", name);
  if (s == PeerState::Disconnected) disconnected->store(true, std::memory_order_release);
  if (s == PeerState::Connected) disconnected->store(false, std::memory_order_release);
  // Only these two states end the session; after "disconnected" a peer may still come back, so the
  // channel and the table entry stay.
  if (s != PeerState::Failed && s != PeerState::Closed) co_return;
  state.send(ConnState::closed(std::string(name)));
  LOG_DEBUG(kLogTarget, "WebRTC session closing due to {}", name);
  std::shared_ptr<DataChannel> channel;
  {
    // The pointer is copied out so that the slot's lock is released before the close is awaited.
    auto held = co_await slot->lock();
    channel = *held;
  }
  if (channel) (void)co_await channel->close();
  LOG_DEBUG(kLogTarget, "WebRTC session stream closed");
  // The peer is held weakly because the connection keeps this handler; a shared pointer would form
  // a cycle. If it is already gone, nothing is left to detach.
  const std::shared_ptr<PeerConnection> connection = peer.lock();
  if (!connection) co_return;
  // The replaced handler's closure holds the candidate sink, and with it the sender.
  connection->on_ice_candidate(ignore_candidate);
  std::vector<WebRtcStream> removed;  // released after the lock
  {
    auto table = co_await WEBRTC_SESSIONS().lock();
    for (auto it = table->begin(); it != table->end();) {
      // Entries are matched by connection and not by key, so a newer session stored under the same
      // key survives.
      if (it->second.peer_connection.get() != connection.get()) {
        ++it;
        continue;
      }
      LOG_DEBUG(kLogTarget, "WebRTC session removed key: {}", it->first);
      removed.push_back(std::move(it->second));
      it = table->erase(it);
    }
  }
}

}  // namespace

PeerConnection::StateHandler on_peer_state_change(std::shared_ptr<DataChannelSlot> slot,
                                                  WatchSender<ConnState> state,
                                                  std::weak_ptr<PeerConnection> peer,
                                                  std::shared_ptr<std::atomic<bool>> disconnected) {
  return [=](PeerState s) { return peer_state_changed(s, slot, state, peer, disconnected); };
}

namespace {

// Handlers call plain coroutines: a task must not live in a closure that the stack
// may replace while the task runs.
Task<void> publish_connected(WatchSender<ConnState> state, bool bootstrap) {
  if (bootstrap) LOG_DEBUG(kLogTarget, "Local data channel bootstrap open.");
  state.send(ConnState::connected());
  co_return;
}

}  // namespace

std::function<Task<void>()> on_remote_channel_open(WatchSender<ConnState> state) {
  return [state]() { return publish_connected(state, false); };
}

std::function<Task<void>()> on_bootstrap_open(WatchSender<ConnState> state) {
  return [state]() { return publish_connected(state, true); };
}

namespace {

// A peer may open channel after channel with long labels: each warning line comes
// at most once per interval.
LogThrottle& refused_channel_throttle() {
  // Each kind of warning has its own throttle, so a flood of one does not hide the other.
  static LogThrottle throttle(kRefusedChannelLogInterval);
  return throttle;
}
LogThrottle& extra_channel_throttle() {
  static LogThrottle throttle(kRefusedChannelLogInterval);
  return throttle;
}

Task<void> remote_channel_arrived(std::shared_ptr<DataChannel> channel, WatchSender<ConnState> state,
                                  std::shared_ptr<DataChannelSlot> slot, std::shared_ptr<std::atomic<bool>> taken) {
  // The label is the remote peer's text.
  const std::string label = label_for_log(channel->label());
  const bool reliable = channel->ordered() && !channel->max_packet_life_time() && !channel->max_retransmits();
  // Tested before the flag is taken, so an unreliable channel does not use up the single place.
  if (!reliable) {
    LOG_THROTTLED(refused_channel_throttle(), log::Level::Warn, kLogTarget,
                  "Rejecting WebRTC data channel {}: not ordered and fully reliable", label);
    channel->on_open(reject_data_channel(channel));
    co_return;
  }
  // exchange returns the old value: the first channel sees false and goes on, later ones see true.
  // Being atomic, it lets only one of two simultaneous arrivals through.
  if (taken->exchange(true, std::memory_order_acq_rel)) {
    LOG_THROTTLED(extra_channel_throttle(), log::Level::Warn, kLogTarget, "Ignoring extra WebRTC data channel {}",
                  label);
    channel->on_open(reject_data_channel(channel));
    co_return;
  }
  LOG_DEBUG(kLogTarget, "Remote data channel {} ready", label);
  {
    // The slot is filled before the open handler is registered, so whoever sees Connected from it
    // finds the channel there.
    auto held = co_await slot->lock();
    *held = channel;
  }
  channel->on_open(on_remote_channel_open(std::move(state)));
}

}  // namespace

std::string label_for_log(std::string_view label) {
  if (label.size() <= kLoggedLabelBytes) return log::escaped(label);
  // label[cut] is the first byte dropped. If a three-byte character fills bytes 63 to 65, byte 64
  // is a continuation byte, cut steps back to 63, and 63 bytes are kept. Escaping comes after the
  // cut, so no escape is split, though the result may be longer than the limit.
  std::size_t cut = kLoggedLabelBytes;
  // Not inside a UTF-8 sequence: back to the start of the character.
  while (cut > 0 && (static_cast<unsigned char>(label[cut]) & 0xc0) == 0x80) --cut;
  return log::escaped(label.substr(0, cut)) + "...";
}

void reset_channel_warning_throttles() {
  for (LogThrottle* t : {&refused_channel_throttle(), &extra_channel_throttle()}) {
    std::lock_guard lock(t->lock);
    t->count = 0;
    t->last.reset();
  }
}

PeerConnection::DataChannelHandler on_remote_data_channel(WatchSender<ConnState> state,
                                                          std::shared_ptr<DataChannelSlot> slot,
                                                          std::shared_ptr<std::atomic<bool>> remote_channel_taken) {
  return [=](std::shared_ptr<DataChannel> channel) {
    return remote_channel_arrived(std::move(channel), state, slot, remote_channel_taken);
  };
}

std::string local_candidate_text(std::string_view candidate) {
  std::string out = "{\"candidate\":";
  // Only the candidate needs JSON escaping; the rest of the object is fixed text.
  json::write_string(out, candidate);
  out.append(R"(,"sdpMid":"","sdpMLineIndex":0,"usernameFragment":null})");
  return out;
}

namespace {

// Shared by all copies of the handler; the mutex guards sender against a candidate arriving while
// the end of gathering resets it.
struct CandidateSink {
  std::mutex mutex;
  std::optional<TextSender> sender;
};

// The candidate must not be null; candidate_arrived filters that case out.
Task<void> forward_candidate(std::shared_ptr<const IceCandidate> candidate, TextSender sender) {
  auto value = candidate->candidate_json_value();
  if (!value) {
    LOG_WARN(kLogTarget, "failed to convert local ICE candidate to JSON: {}", value.error().message());
    co_return;
  }
  // Our JSON writer cannot fail, so "failed to serialize local ICE candidate" never
  // happens here.
  sender.send(local_candidate_text(*value));
}

Task<void> candidate_arrived(std::shared_ptr<CandidateSink> sink, std::shared_ptr<const IceCandidate> candidate) {
  std::optional<TextSender> tx;
  {
    std::lock_guard lock(sink->mutex);
    // A null candidate marks the end of gathering. Candidates that come later find no sender and
    // are dropped.
    if (!candidate) {
      sink->sender.reset();
      co_return;
    }
    tx = sink->sender;
  }
  // The task owns its copy of the sender, so a reset of the sink does not disturb a candidate on
  // its way. It is spawned, not awaited, and the handler returns at once.
  if (tx) spawn_on_runtime(forward_candidate(std::move(candidate), std::move(*tx)));
}

Task<void> ignore_candidate(std::shared_ptr<const IceCandidate>) { co_return; }

}  // namespace

PeerConnection::CandidateHandler on_local_ice_candidate(TextSender sender) {
  auto sink = std::make_shared<CandidateSink>();
  sink->sender = std::move(sender);
  return [sink](std::shared_ptr<const IceCandidate> candidate) { return candidate_arrived(sink, std::move(candidate)); };
}

bool accept_candidate_ip(const boost::asio::ip::address& address) noexcept {
  if (address.is_v4()) return true;
  const auto bytes = address.to_v6().to_bytes();
  // Compares the top ten bits: febf:: is refused (bf & c0 = 80), while fec0:: passes (c0 & c0 =
  // c0).
  return !(bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80);
}

}  // namespace qmz_common::webrtc
