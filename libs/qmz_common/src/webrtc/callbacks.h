// The callbacks the set-up registers on a peer connection and its data channels.
// Each returns the handler the stack calls; the handlers' tasks run on the WebRTC
// I/O runtime. The state callback takes the data-channel slot's lock and the session
// table's lock one after the other, never both.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <memory>

#include <boost/asio/ip/address.hpp>

#include "libs/qmz_common/src/helpers/async_sync.h"
#include "libs/qmz_common/src/webrtc/stack.h"
#include "libs/qmz_common/src/webrtc/stream.h"
#include "libs/qmz_common/src/webrtc/text_channel.h"

namespace qmz_common::webrtc {

// Keeps `disconnected` (true on "disconnected", false on "connected"); on "failed" and
// "closed" publishes Closed, closes the channel in the slot, ends the candidate
// channel and removes every table entry of this very connection.
PeerConnection::StateHandler on_peer_state_change(std::shared_ptr<DataChannelSlot> slot,
                                                  WatchSender<ConnState> state,
                                                  std::weak_ptr<PeerConnection> peer,
                                                  std::shared_ptr<std::atomic<bool>> disconnected);

// The answerer's data-channel callback: the first ordered, fully reliable channel
// becomes the stream's; every other is closed when it opens. Labels in its log lines
// are cut with label_for_log, and each of its two warnings comes at most once per
// kRefusedChannelLogInterval (the next one counts the suppressed, " (x{n})").
PeerConnection::DataChannelHandler on_remote_data_channel(WatchSender<ConnState> state,
                                                          std::shared_ptr<DataChannelSlot> slot,
                                                          std::shared_ptr<std::atomic<bool>> remote_channel_taken);

inline constexpr std::size_t kLoggedLabelBytes = 64;
inline constexpr std::chrono::seconds kRefusedChannelLogInterval{10};
// The first kLoggedLabelBytes of a peer's label (not cutting a character), "..."
// after a cut one, escaped for a log line.
std::string label_for_log(std::string_view label);
// Tests: the next warning of each kind is written again.
void reset_channel_warning_throttles();

std::function<Task<void>()> on_remote_channel_open(WatchSender<ConnState> state);
std::function<Task<void>()> on_bootstrap_open(WatchSender<ConnState> state);

// Sends each local candidate into the channel as its candidate text; the end of
// gathering lets go of the sender.
PeerConnection::CandidateHandler on_local_ice_candidate(TextSender sender);

// {"candidate":...,"sdpMid":"","sdpMLineIndex":0,"usernameFragment":null}
std::string local_candidate_text(std::string_view candidate);

// IPv4 always; IPv6 unless link-local (fe80::/10).
bool accept_candidate_ip(const boost::asio::ip::address& address) noexcept;

}  // namespace qmz_common::webrtc
