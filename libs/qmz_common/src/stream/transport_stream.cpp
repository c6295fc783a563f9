/*
 * Gives three transports one interface by testing which variant a stream holds and passing the
 * call on. Sending and receiving go to the transport, which applies its own cipher;
 * apply_stream_key sets that cipher, or a flag for WebRTC. The coroutines take the stream by
 * reference, so it must stay alive and in place until they finish.
 */
#include "libs/qmz_common/src/stream/transport_stream.h"

#include <fmt/format.h>

namespace qmz_common {

namespace {

// Wipes the old keys before the assignment replaces them. The whole cipher is exchanged, so the
// counters come from the new one.
void install(std::optional<StreamCipher>& slot, StreamCipher cipher) {
  if (slot) slot->wipe_keys();
  slot = std::move(cipher);
}

}  // namespace

// WebRTC is the answer left over, so a further variant would need its own test here to avoid being
// named "WebRtc".
const char* TransportStream::variant_name() const noexcept {
  if (std::holds_alternative<FramedTcpStream>(inner)) return "Tcp";
  return std::holds_alternative<WsTransport>(inner) ? "WebSocket" : "WebRtc";
}

Task<Result<>> send_frame(TransportStream& stream, std::span<const std::uint8_t> frame) {
  if (auto* tcp = std::get_if<FramedTcpStream>(&stream.inner)) co_return co_await tcp_send(*tcp, frame);
  if (auto* ws = std::get_if<WsTransport>(&stream.inner)) co_return co_await ws->send(frame);
  // std::get throws if the variant holds another type, so a new transport needs a branch before
  // this line. WebRTC receives its own copy of the bytes.
  co_return co_await webrtc_send(std::get<WebRtcStream>(stream.inner), Bytes::copy_from(frame));
}

Task<Result<>> send_message(TransportStream& stream, const rendezvous::RendezvousEnvelope& message) {
  auto encoded = rendezvous::serialize_rendezvous_message(message);
  if (!encoded) co_return std::unexpected(encoded.error());
  // `encoded` lives in this coroutine's frame, which keeps the span valid until the send
  // completes.
  co_return co_await send_frame(stream, *encoded);
}

Task<Result<std::optional<Bytes>>> next_message(TransportStream& stream) {
  if (auto* tcp = std::get_if<FramedTcpStream>(&stream.inner)) co_return co_await tcp_next(*tcp);
  if (auto* ws = std::get_if<WsTransport>(&stream.inner)) co_return co_await ws->next();
  co_return co_await webrtc_next(std::get<WebRtcStream>(stream.inner));
}

Task<Result<std::optional<Bytes>>> next_message_within(TransportStream& stream,
                                                       std::uint64_t timeout_ms) {
  Result<std::optional<Bytes>> r;
  if (auto* tcp = std::get_if<FramedTcpStream>(&stream.inner)) {
    r = co_await tcp->next_until(deadline_after_ms(timeout_ms));
  } else if (auto* ws = std::get_if<WsTransport>(&stream.inner)) {
    // Never cancelled: a receive that outlives the time-out serves the next call.
    r = co_await ws->next_until(deadline_after_ms(timeout_ms));
  } else {
    r = co_await timeout_after_ms(webrtc_next(std::get<WebRtcStream>(stream.inner)), timeout_ms);
  }
  co_return r;
}

Task<Result<std::optional<Bytes>>> next_message_timeout(TransportStream& stream,
                                                        std::uint64_t timeout_ms) {
  auto r = co_await next_message_within(stream, timeout_ms);
  // Only the deadline error becomes an empty result; any other failure is passed on as an error.
  if (!r && r.error() == deadline_elapsed()) co_return std::optional<Bytes>{};
  co_return r;
}

TcpEndpoint local_addr(const TransportStream& stream) {
  if (auto* tcp = std::get_if<FramedTcpStream>(&stream.inner)) return tcp->local_addr();
  if (auto* ws = std::get_if<WsTransport>(&stream.inner)) return ws->local_addr();
  return TcpEndpoint(asio::ip::address_v4::any(), 0);
}

Result<> apply_stream_key(TransportStream& stream, StreamKey& key, bool is_client,
                          const KeyExchangeTranscript& transcript) {
  // Declared ahead of the first check, so its destructor wipes the caller's key on the early error
  // returns as well.
  struct Wipe {
    StreamKey& k;
    ~Wipe() { wipe(k); }
  } wipe_on_return{key};
  const auto version = transcript.version;
  if (version != 0 && version != 1)
    return fail(fmt::format("unsupported key exchange version {}", version));
  if (auto* webrtc = std::get_if<WebRtcStream>(&stream.inner)) {
    if (version == 1) return fail("key exchange version 1 does not apply to WebRTC");
    // No key is installed for WebRTC; only the flag is set. The release store pairs with an
    // acquire load by whoever reads it.
    webrtc->secured->store(true, std::memory_order_release);
    return {};
  }
  auto* ws = std::get_if<WsTransport>(&stream.inner);
  auto& slot = ws ? ws->cipher() : std::get<FramedTcpStream>(stream.inner).cipher();
  if (version == 0) {
    install(slot, StreamCipher::shared(key));
    return {};
  }
  StreamKey copy = key;
  auto cipher = derive_directional_keys(copy, is_client, transcript);
  // Returning before install leaves the cipher in place untouched, counters included, so a failed
  // exchange does not disturb a working stream.
  if (!cipher) return std::unexpected(cipher.error());
  install(slot, std::move(*cipher));
  return {};
}

}  // namespace qmz_common
