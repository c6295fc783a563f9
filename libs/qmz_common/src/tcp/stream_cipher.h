// Sealed frames of the TCP and WebSocket streams: XSalsa20-Poly1305 (libsodium's
// secret box, tag first) under a 32-byte key, the nonce being the frame's counter
// (64-bit little-endian, then 16 zero bytes). Each direction counts its own frames;
// a counter advances before it is used, so the first frame after a key is installed
// uses 1, and the receive counter advances also for a frame that fails to open.
// Frames of 0 or 1 byte are never opened (they pass unchanged, uncounted).
//
// Key derivation for key-exchange version 1: keyed BLAKE2b of the exchanged secret
// over the label "knro-zfw", an index byte, both versions and both public keys.
//
// Keys are wiped with sodium_memzero when replaced or dropped. Errors: "decryption
// error" (other), "key exchange transcript has a public key of the wrong length",
// "key derivation failed".
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "libs/qmz_common/src/bytes/bytes.h"
#include "libs/qmz_common/src/error/error.h"

namespace qmz_common {

using StreamKey = std::array<std::uint8_t, 32>;

inline constexpr std::uint8_t STREAM_KEY_LABEL[8] = {'k', 'n', 'r', 'o', '-', 'z', 'f', 'w'};

// Overwrites with zeros in a way the optimiser keeps.
void wipe(std::span<std::uint8_t> secret) noexcept;

struct StreamCipher {
  StreamKey key{};  // mode 0: both directions; mode 1: sending
  std::uint64_t send_counter = 0;
  std::uint64_t recv_counter = 0;
  std::uint8_t mode = 0;
  StreamKey recv_key{};  // mode 1 only

  StreamCipher() = default;
  // A mode-0 cipher; `shared` is wiped.
  static StreamCipher shared(StreamKey& shared_key) noexcept;
  StreamCipher(const StreamCipher&) = default;
  StreamCipher& operator=(const StreamCipher&) = default;
  StreamCipher(StreamCipher&& other) noexcept : StreamCipher(other) { other.wipe_keys(); }
  StreamCipher& operator=(StreamCipher&& other) noexcept {
    if (this != &other) {
      *this = other;
      other.wipe_keys();
    }
    return *this;
  }
  ~StreamCipher() { wipe_keys(); }

  void wipe_keys() noexcept;
};

struct KeyExchangeTranscript {
  std::vector<std::uint8_t> client_public_key;  // must be 32 bytes
  std::vector<std::uint8_t> server_public_key;  // must be 32 bytes
  std::uint32_t server_version = 0;
  std::uint32_t version = 0;
};

inline constexpr std::size_t kSealOverhead = 16;

// Seals one frame (n + 16 bytes, tag first) under `key`; advances send_counter.
std::vector<std::uint8_t> encrypt_frame(StreamCipher& cipher, std::span<const std::uint8_t> frame);
// The same, appending the sealed bytes to `out`.
void encrypt_frame_into(StreamCipher& cipher, std::span<const std::uint8_t> frame,
                        std::vector<std::uint8_t>& out);
// Opens one frame in place (frames under 2 bytes are left as they are); on failure
// the frame is unchanged and the error is "decryption error".
Result<> decrypt_frame(StreamCipher& cipher, Bytes& frame);

Result<StreamKey> derive_stream_key(std::span<const std::uint8_t, 32> secret, std::uint8_t index,
                                    const KeyExchangeTranscript& transcript);
// Send and receive keys by side: the client sends with index 1, the server with 2.
// `secret` is wiped on every path.
Result<StreamCipher> derive_directional_keys(StreamKey& secret, bool is_client,
                                             const KeyExchangeTranscript& transcript);

}  // namespace qmz_common
