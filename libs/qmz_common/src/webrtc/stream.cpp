/*
 * Cuts outgoing messages into fragments and joins incoming ones again over one raw data channel.
 * Both directions first wait for the connected state and then fetch the raw channel, which is
 * cached for every copy of the handle. Sends take turns through a one-permit gate, and reads
 * through the read_state lock, which also guards a half-joined message. Failures that end the
 * stream hand the peer to a close task on the I/O runtime; after a broken send that task also
 * gives the gate's permit back.
 */
#include "libs/qmz_common/src/webrtc/stream.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "libs/qmz_common/src/log/log.h"
#include "libs/qmz_common/src/webrtc/runtime.h"

namespace qmz_common::webrtc {

// `use` must not be null. The count goes through the member because the parameter has already been
// moved from.
StreamClaim::StreamClaim(std::shared_ptr<StreamUse> use, std::shared_ptr<PeerConnection> peer)
    : use_(std::move(use)), peer_(std::move(peer)) {
  use_->claims.fetch_add(1, std::memory_order_acq_rel);
}

// Takes nothing from the source, since copies hold no claim; the target still gives up its own.
StreamClaim& StreamClaim::operator=(const StreamClaim&) noexcept {
  release();
  return *this;
}

// Without the self check, release() would drop the claim before it could be moved. A moved claim
// keeps its place in the count, and the source is left with null pointers, so it no longer counts
// as held.
StreamClaim& StreamClaim::operator=(StreamClaim&& o) noexcept {
  if (this != &o) {
    release();
    use_ = std::move(o.use_);
    peer_ = std::move(o.peer_);
  }
  return *this;
}

void StreamClaim::release() noexcept {
  // A null use_ means no claim, so a second release, or the destructor after a move, does nothing.
  // fetch_sub gives the value before the subtraction, hence the comparison with 1 for the last
  // claim.
  if (!use_) return;
  // One cached peer can serve two callers: only the last claim closes it.
  if (use_->claims.fetch_sub(1, std::memory_order_acq_rel) == 1) close_in_background(peer_);
  use_.reset();
  peer_.reset();
}

// Everything built with make_shared here is what later copies of the handle have in common. The
// claim stays empty: whoever hands the stream out has to add it.
WebRtcStream make_webrtc_stream(StreamParts parts) {
  WebRtcStream s;
  s.session_key = std::move(parts.session_key);
  s.peer_connection = std::move(parts.peer_connection);
  s.data_channel = std::move(parts.data_channel);
  s.state = std::move(parts.state);
  s.local_candidates = std::make_shared<AsyncLocked<TextReceiver>>(std::move(parts.local_candidates));
  s.detached_channel = std::make_shared<AsyncLocked<std::shared_ptr<RawDataChannel>>>();
  // One permit, because fragments carry no message number: those of two messages mixed on the
  // channel could not be told apart.
  s.send_gate = std::make_shared<AsyncSemaphore>(1);
  s.read_state = std::make_shared<AsyncLocked<ReadState>>();
  s.use_record = std::make_shared<StreamUse>();
  s.local_endpoint = std::make_shared<const std::string>(std::move(parts.local_endpoint));
  s.bytes_received = std::make_shared<std::atomic<std::uint64_t>>(0);
  s.disconnected = parts.disconnected ? std::move(parts.disconnected) : std::make_shared<std::atomic<bool>>(false);
  s.max_frame_size = std::make_shared<std::atomic<std::size_t>>(MAX_MESSAGE_LEN);
  s.send_timeout_ms = parts.send_timeout_ms;
  s.relay_only = parts.relay_only;
  return s;
}

Task<Result<void>> wait_webrtc_connected(WebRtcStream& stream) {
  // A handle that watches nothing has no publisher either.
  if (!stream.state.valid()) co_return fail(ErrorKind::Other, std::string(kChannelClosed));
  for (;;) {
    // The state is looked at before waiting, so a connection already up or already closed is
    // answered at once; Connecting goes round again.
    const ConnState now = stream.state.borrow_and_update();
    if (now.kind == ConnState::Kind::Connected) co_return Result<void>();
    if (now.kind == ConnState::Kind::Closed)
      co_return fail(ErrorKind::Other, fmt::format("WebRTC connection closed: {}", now.reason));
    if (auto changed = co_await stream.state.changed(); !changed) co_return changed;
  }
}

Task<Result<std::shared_ptr<RawDataChannel>>> wait_data_channel(const WebRtcStream& stream) {
  {
    auto cached = co_await stream.detached_channel->lock();
    if (*cached) co_return *cached;
  }
  std::shared_ptr<DataChannel> channel;
  {
    // Copies the pointer out so the slot is free again before detaching. The slot may still hold
    // the placeholder, whose detach fails.
    auto slot = co_await stream.data_channel->lock();
    channel = *slot;
  }
  auto raw = channel->detach();
  // A failure is not cached, so a later call tries to detach again.
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  auto cached = co_await stream.detached_channel->lock();
  // Two tasks that raced to detach end up with the same interface.
  if (!*cached) *cached = std::move(*raw);
  co_return *cached;
}

namespace {

Error other(std::string text) { return Error(ErrorKind::Other, std::move(text)); }
Error no_peer() { return other("WebRTC stream has no peer connection"); }

}  // namespace

Task<Result<std::optional<Bytes>>> webrtc_next(WebRtcStream stream) {
  using Out = Result<std::optional<Bytes>>;
  if (!stream.peer_connection) co_return std::unexpected(no_peer());
  // The wait's error keeps its text, but its kind becomes Other.
  if (auto r = co_await wait_webrtc_connected(stream); !r) {
    close_in_background(stream.peer_connection);
    co_return std::unexpected(other(r.error().message()));
  }
  auto raw = co_await wait_data_channel(stream);
  if (!raw) {
    close_in_background(stream.peer_connection);
    co_return std::unexpected(other(raw.error().message()));
  }
  // Held until the call returns, across every read, so two concurrent calls cannot each take
  // fragments of the same message.
  auto state = co_await stream.read_state->lock();
  BytesMut& partial = state->partial;
  BytesMut& buffer = state->buffer;
  // Clears the half-joined message so that no later call can add to it. Bytes already committed to
  // the buffer are not touched here: the caller must advance past them first.
  const auto failed = [&](Error e) -> Out {
    partial.clear();
    close_in_background(stream.peer_connection);
    return std::unexpected(std::move(e));
  };
  for (;;) {
    if (buffer.spare_capacity() < kReadSize) buffer.reserve(kReadBufferRefill);
    // The length can be larger than the span, with nothing promised about the bytes, so it is
    // checked against kReadSize before anything is committed.
    auto n = co_await (*raw)->read(std::span(buffer.spare(), kReadSize));
    if (!n) co_return failed(other(fmt::format("data channel read error: {}", n.error().message())));
    // The stack hands over whole messages of any size; the read size is ours.
    if (*n > kReadSize)
      co_return failed(other(fmt::format(
          "data channel read error: message of {} bytes exceeds the read size {}", *n, kReadSize)));
    // Even an empty message has its header byte on the channel, so length 0 can only mean the end.
    // A message cut off by it is dropped, and the caller gets an empty optional, not an error.
    if (*n == 0) {
      LOG_DEBUG(kLogTarget, "WebRTC data channel ended (reset or empty message)");
      partial.clear();
      close_in_background(stream.peer_connection);
      co_return std::optional<Bytes>();
    }
    const std::size_t len = *n;
    // Counts header bytes too, and counts a fragment before its header is checked.
    stream.bytes_received->fetch_add(len, std::memory_order_relaxed);
    buffer.commit(len);
    // Index 0 is this fragment's header only because every path below removes all `len` bytes
    // before the next read.
    const std::uint8_t header = buffer[0];
    // A FRAG_MORE without payload would add nothing to the size checked below, so a run of them
    // could go on without end. A lone FRAG_END byte is valid: an empty message, or an empty last
    // piece.
    if (header > FRAG_MORE || (header == FRAG_MORE && len == 1)) {
      buffer.advance(len);
      const std::string inner = header == FRAG_MORE
                                    ? std::string("FRAG_MORE fragment carries no payload")
                                    : fmt::format("fragment header {} is neither FRAG_END nor FRAG_MORE", header);
      co_return failed(Error(ErrorKind::InvalidData, fmt::format("WebRTC {}", inner)));
    }
    // Checked before appending, so `partial` never grows past the limit. The limit is loaded for
    // each fragment, so a change applies even in the middle of a message.
    if (partial.size() + (len - 1) > stream.max_frame_size->load(std::memory_order_relaxed)) {
      buffer.advance(len);
      co_return failed(Error(ErrorKind::InvalidData, "WebRTC reassembled message exceeded maximum frame size"));
    }
    if (header == FRAG_END && partial.empty()) {
      buffer.advance(1);
      co_return std::optional<Bytes>(buffer.split_to(len - 1));
    }
    partial.append(std::span(buffer.data() + 1, len - 1));
    buffer.advance(len);
    // split() takes the joined bytes out and leaves `partial` empty for the next message.
    if (header == FRAG_END) co_return std::optional<Bytes>(partial.split());
  }
}

Task<Result<void>> send_fragments(WebRtcStream& stream, std::span<const std::uint8_t> message,
                                  bool& partial_out) {
  // Comes first, so an oversized message fails without waiting for the connection or writing
  // anything.
  if (message.size() > MAX_MESSAGE_LEN) co_return fail(ErrorKind::InvalidInput, "Overflow");
  if (auto r = co_await wait_webrtc_connected(stream); !r) co_return r;
  auto raw = co_await wait_data_channel(stream);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  std::vector<std::uint8_t> fragment;
  std::size_t offset = 0;
  bool wrote = false;
  // The body runs at least once, so an empty message still sends its single FRAG_END byte. For
  // 120001 bytes the offsets are 0, 60000 and 120000, giving headers 1, 1, 0 and sizes 60001,
  // 60001, 2.
  do {
    const std::size_t n = std::min(MAX_FRAGMENT_PAYLOAD, message.size() - offset);
    const bool last = offset + n == message.size();
    fragment.resize(1 + n);
    fragment[0] = last ? FRAG_END : FRAG_MORE;
    if (n) std::memcpy(fragment.data() + 1, message.data() + offset, n);
    if (auto r = co_await (*raw)->write(fragment); !r) {
      // Set only on a write error, so the caller must start it at false. It stays false when the
      // first fragment fails, as the receiver then holds no half message.
      partial_out = wrote;
      co_return r;
    }
    wrote = true;
    offset += n;
  } while (offset < message.size());
  co_return Result<void>();
}

Task<Result<void>> webrtc_send(WebRtcStream stream, Bytes message) {
  if (!stream.peer_connection) co_return std::unexpected(no_peer());
  const std::uint64_t ms = stream.send_timeout_ms;
  const auto gate_closed = [](const Error& e) {
    return Error(ErrorKind::BrokenPipe, fmt::format("WebRTC send gate closed: {}", e.message()));
  };
  // Each of the three stages below gets the full time-out afresh: with 5000 ms a call can last
  // about 15 seconds.
  if (ms != 0) {
    auto connected = co_await timeout_after_ms<void>(wait_webrtc_connected(stream), ms);
    if (!connected) {
      if (connected.error() == deadline_elapsed()) co_return fail(ErrorKind::TimedOut, "WebRTC connect timeout");
      co_return connected;
    }
  }
  // (No co_await inside a conditional expression: g++ 12 mishandles its temporaries.)
  Result<AsyncSemaphore::Permit> permit = fail("");
  if (ms != 0) permit = co_await stream.send_gate->acquire_until(deadline_after_ms(ms));
  else permit = co_await stream.send_gate->acquire();
  if (!permit) {
    if (permit.error() == deadline_elapsed()) co_return fail(ErrorKind::TimedOut, "WebRTC send gate timeout");
    co_return std::unexpected(gate_closed(permit.error()));
  }
  bool partial = false;
  Result<void> sent;
  if (ms != 0) sent = co_await timeout_after_ms<void>(send_fragments(stream, message.span(), partial), ms);
  else sent = co_await send_fragments(stream, message.span(), partial);
  // A send cut off by the deadline never gets to set `partial`, so every time-out here is treated
  // as if half a message had gone out.
  if (ms != 0 && !sent && sent.error() == deadline_elapsed()) {
    // The abandoned send may have left half a message: the connection goes, and the
    // gate stays held until it has.
    release_send_permit(stream.peer_connection, stream.send_gate, permit->forget());
    co_return fail(ErrorKind::TimedOut, "WebRTC send timeout");
  }
  // When nothing went out, the connection stays usable and the permit simply goes back as it
  // leaves scope.
  if (!sent && partial) release_send_permit(stream.peer_connection, stream.send_gate, permit->forget());
  co_return sent;
}

void close_in_background(std::shared_ptr<PeerConnection> peer) {
  if (!peer || !WEBRTC_IO_RUNTIME()) return;
  spawn_on_runtime(close_peer_connection(std::move(peer)));
}

void release_send_permit(std::shared_ptr<PeerConnection> peer, std::shared_ptr<AsyncSemaphore> gate,
                         std::size_t permits) {
  // No close task can run without a runtime, and keeping the permits would leave later sends
  // waiting at the gate.
  if (!WEBRTC_IO_RUNTIME()) {
    gate->release(permits);
    return;
  }
  spawn_on_runtime(close_peer_connection(std::move(peer), std::move(gate), permits));
}

Task<void> close_peer_connection(std::shared_ptr<PeerConnection> peer, std::shared_ptr<AsyncSemaphore> gate,
                                 std::size_t permits) {
  Result<void> closed;
  // An exception from close() becomes an ordinary failure, so that the permits below are still
  // given back.
  try {
    closed = co_await peer->close();
  } catch (const std::exception& e) {
    closed = fail(e.what());
  }
  if (!closed) LOG_DEBUG(kLogTarget, "WebRTC close failed: {}", closed.error().message());
  if (gate) gate->release(permits);
}

}  // namespace qmz_common::webrtc
