// Securing a fresh rendezvous TCP stream: the server's box key, signed with its Ed25519
// key, receives a fresh symmetric key sealed in a public-key box, and the stream
// switches to sealed frames with that key. Each wait (the server's first frame, the
// reply's send) has its own 18-second bound. The symmetric key is wiped on every path
// that does not install it; on failure the stream stays unencrypted.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "libs/qmz_common/src/error/error.h"
#include "libs/qmz_common/src/helpers/async.h"
#include "libs/qmz_common/src/stream/transport_stream.h"

namespace libvantorel::common {

inline constexpr std::uint64_t kHandshakeStepTimeoutMs = 18000;

// The server's Ed25519 key as base64 text: the option "key" (read here when `local`,
// else asked of the main process), or the built-in key when that is empty. Never fails.
qmz_common::Task<std::string> rendezvous_public_key(bool local);

// Errors: "Handshake failed: invalid public key from rendezvous server", "deadline has
// elapsed", "Handshake failed: invalid key exchange message", "Signature mismatch in
// key exchange", "Wrong their public length in key exchange", "Missing or invalid
// signed key exchange parameters", "Key exchange version or public key does not match
// its signature", and the send and stream-key errors unchanged.
qmz_common::Task<qmz_common::Result<>> secure_tcp_handshake(qmz_common::TransportStream& stream,
                                                            std::string key_text,
                                                            bool log_success);

struct KeyExchangeReply {
  std::array<std::uint8_t, 32> client_public_key{};
  std::array<std::uint8_t, 48> sealed_key{};
  qmz_common::StreamKey symmetric_key{};
};

// A fresh box key pair and symmetric key, the latter sealed (zero nonce) to
// `server_box_key`; the client's secret key is wiped before returning. A server key the
// box refuses (a low-order point) fails with "Handshake failed: invalid key exchange
// message", the symmetric key wiped.
qmz_common::Result<KeyExchangeReply> create_key_exchange_reply(
    std::span<const std::uint8_t, 32> server_box_key);

}  // namespace libvantorel::common
