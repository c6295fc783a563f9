// The WebRTC data-channel stream: whole messages, in order, over the one data
// channel of a peer connection.
//
// Fragments on the channel: byte 0 is FRAG_END (0, last or only fragment) or
// FRAG_MORE (1), then at most 60000 payload bytes; each fragment is one binary
// data-channel message, and an empty message is the single byte 0. Reads take at
// most 65536 bytes per data-channel message into one 262144-byte buffer; a message
// of one fragment is handed out as a slice of it.
//
// A handle is cheap to copy: a copy (a clone) shares everything but session_key,
// send_timeout_ms and relay_only, and holds no claim. Only the handle a connect call
// claimed holds one (see sessions.h): when the last claimed handle of a peer goes,
// the peer connection is closed in the background.
//
// Failures close the peer connection in the background, on the WebRTC I/O runtime:
// every read failure and the end of the channel; a send time-out, and a send failure
// after a fragment went out, before the send gate is released.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "libs/qmz_common/src/bytes/bytes.h"
#include "libs/qmz_common/src/error/error.h"
#include "libs/qmz_common/src/helpers/async.h"
#include "libs/qmz_common/src/helpers/async_sync.h"
#include "libs/qmz_common/src/webrtc/stack.h"
#include "libs/qmz_common/src/webrtc/text_channel.h"

namespace qmz_common::webrtc {

inline constexpr std::uint8_t FRAG_END = 0;
inline constexpr std::uint8_t FRAG_MORE = 1;
inline constexpr std::size_t MAX_FRAGMENT_PAYLOAD = 60000;
inline constexpr std::size_t MAX_MESSAGE_LEN = 1073741823;
inline constexpr std::size_t kReadSize = 65536;
inline constexpr std::size_t kReadBufferRefill = 262144;

struct ConnState {
  enum class Kind { Connecting, Connected, Closed };
  Kind kind = Kind::Connecting;
  std::string reason;  // Closed only

  static ConnState connected() { return {Kind::Connected, {}}; }
  static ConnState closed(std::string reason) { return {Kind::Closed, std::move(reason)}; }
  bool operator==(const ConnState&) const = default;
};

struct ReadState {
  BytesMut partial;  // the message being put together, empty between messages
  BytesMut buffer;   // where data-channel reads land
};

// Hand-off bookkeeping, shared by every handle of one peer connection.
struct StreamUse {
  std::atomic<std::size_t> users{0};  // pending hand-offs
  std::atomic<bool> claimed{false};   // a connect call took the stream
  std::atomic<bool> abandoned{false};  // closed as abandoned: never reused
  std::atomic<std::size_t> claims{0};  // claimed handles still alive
};

// The claim of one handle given out by a connect call. Copies hold none; the last
// claim of a peer closes it in the background when it goes.
class StreamClaim {
 public:
  StreamClaim() = default;
  StreamClaim(std::shared_ptr<StreamUse> use, std::shared_ptr<PeerConnection> peer);
  StreamClaim(const StreamClaim&) noexcept {}
  StreamClaim(StreamClaim&& o) noexcept = default;
  StreamClaim& operator=(const StreamClaim&) noexcept;
  StreamClaim& operator=(StreamClaim&& o) noexcept;
  ~StreamClaim() { release(); }

  bool held() const noexcept { return use_ != nullptr; }
  void release() noexcept;

 private:
  std::shared_ptr<StreamUse> use_;
  std::shared_ptr<PeerConnection> peer_;
};

using DataChannelSlot = AsyncLocked<std::shared_ptr<DataChannel>>;

struct WebRtcStream {
  std::string session_key;
  std::shared_ptr<PeerConnection> peer_connection;
  std::shared_ptr<DataChannelSlot> data_channel;
  WatchReceiver<ConnState> state;
  std::shared_ptr<AsyncLocked<TextReceiver>> local_candidates;
  std::shared_ptr<AsyncLocked<std::shared_ptr<RawDataChannel>>> detached_channel;
  std::shared_ptr<AsyncSemaphore> send_gate;
  std::shared_ptr<AsyncLocked<ReadState>> read_state;
  // Set by the key exchange (release store); present in a default handle too.
  std::shared_ptr<std::atomic<bool>> secured = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<StreamUse> use_record;
  std::shared_ptr<const std::string> local_endpoint;
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_received;
  std::shared_ptr<std::atomic<bool>> disconnected;
  std::shared_ptr<std::atomic<std::size_t>> max_frame_size;
  std::uint64_t send_timeout_ms = 0;
  bool relay_only = false;
  StreamClaim claim;
};

// What a new handle is made of; the shared parts not named here start fresh.
struct StreamParts {
  std::string session_key;
  std::shared_ptr<PeerConnection> peer_connection;
  std::shared_ptr<DataChannelSlot> data_channel;
  WatchReceiver<ConnState> state;
  TextReceiver local_candidates;
  std::string local_endpoint;
  std::shared_ptr<std::atomic<bool>> disconnected;
  std::uint64_t send_timeout_ms = 0;
  bool relay_only = false;
};
WebRtcStream make_webrtc_stream(StreamParts parts);

// Success once the state is Connected; "WebRTC connection closed: {reason}", or
// "channel closed" when the state's publisher is gone.
Task<Result<void>> wait_webrtc_connected(WebRtcStream& stream);
// The raw side of the stream's channel, detached once and then cached.
Task<Result<std::shared_ptr<RawDataChannel>>> wait_data_channel(const WebRtcStream& stream);

// The next message, nothing at the end of the stream, or an error. Takes its own
// handle, so a call may be left pending (after a time-out) and awaited later; a call
// cancelled while it waits for the channel loses nothing. A handle without a peer
// connection (a default one) fails with "WebRTC stream has no peer connection".
Task<Result<std::optional<Bytes>>> webrtc_next(WebRtcStream stream);
// Sends one message within the stream's send time-out (0: none).
Task<Result<void>> webrtc_send(WebRtcStream stream, Bytes message);
// Writes one message as fragments; on a write error `partial_out` tells whether a
// fragment of it had gone out.
Task<Result<void>> send_fragments(WebRtcStream& stream, std::span<const std::uint8_t> message,
                                  bool& partial_out);

// Closes the peer connection in a task on the runtime; nothing without a runtime.
void close_in_background(std::shared_ptr<PeerConnection> peer);
// Closes the peer connection on the runtime and only then gives `permits` back to
// the gate (without a runtime: gives them back at once).
void release_send_permit(std::shared_ptr<PeerConnection> peer, std::shared_ptr<AsyncSemaphore> gate,
                         std::size_t permits);
// The close task: a failure is only logged (debug, "WebRTC close failed: {}"); the
// permits go back after the close either way.
Task<void> close_peer_connection(std::shared_ptr<PeerConnection> peer,
                                 std::shared_ptr<AsyncSemaphore> gate = nullptr, std::size_t permits = 0);

}  // namespace qmz_common::webrtc
