// The one message stream to a server, whatever carries it: a WebRTC data channel or
// a WebSocket connection or a framed TCP connection (direct or through a proxy). Every variant moves whole
// frames in order and can be switched to sealed frames by apply_stream_key.
//
// A receive bounded by a time-out reports an expiry as the end of the stream (the
// caller cannot tell the two apart); what had arrived is kept for the next receive.
// Key-exchange version 0 installs one key for both directions, version 1 a key per
// direction derived from it; installing restarts both counters and wipes the old
// keys and the given one. Errors: "key exchange version 1 does not apply to WebRTC",
// "unsupported key exchange version {}", and those of the variants, unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "libs/qmz_common/src/bytes/bytes.h"
#include "libs/qmz_common/src/error/error.h"
#include "libs/qmz_common/src/helpers/async.h"
#include "libs/qmz_common/src/rendezvous/message.h"
#include "libs/qmz_common/src/tcp/stream_cipher.h"
#include "libs/qmz_common/src/tcp/tcp.h"
#include "libs/qmz_common/src/webrtc/webrtc.h"
#include "libs/qmz_common/src/websocket/ws_transport.h"

namespace qmz_common {

struct TransportStream {
  std::variant<WebRtcStream, FramedTcpStream, WsTransport> inner;

  explicit TransportStream(FramedTcpStream tcp) : inner(std::move(tcp)) {}
  explicit TransportStream(WsTransport ws) : inner(std::move(ws)) {}
  explicit TransportStream(WebRtcStream webrtc) : inner(std::move(webrtc)) {}

  const char* variant_name() const noexcept;
};

// Sends one frame on the variant (sealed inside it when a cipher is set).
Task<Result<>> send_frame(TransportStream& stream, std::span<const std::uint8_t> frame);
// Encodes the envelope and sends it as one frame; an encoding error is returned and
// nothing is sent.
Task<Result<>> send_message(TransportStream& stream, const rendezvous::RendezvousEnvelope& message);
// One frame, none at the end of the stream, or an I/O error.
Task<Result<std::optional<Bytes>>> next_message(TransportStream& stream);
// The same within `timeout_ms`; an expiry is the error deadline_elapsed().
Task<Result<std::optional<Bytes>>> next_message_within(TransportStream& stream,
                                                       std::uint64_t timeout_ms);
// The same within `timeout_ms`; an expiry is reported as the end of the stream.
Task<Result<std::optional<Bytes>>> next_message_timeout(TransportStream& stream,
                                                        std::uint64_t timeout_ms);
// The local end (for a proxied connection, the end towards the proxy); 0.0.0.0:0 for
// WebRTC.
TcpEndpoint local_addr(const TransportStream& stream);
// `key` is wiped on every path.
Result<> apply_stream_key(TransportStream& stream, StreamKey& key, bool is_client,
                          const KeyExchangeTranscript& transcript);

}  // namespace qmz_common
