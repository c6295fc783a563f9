/*
 * Seals and opens frames with libsodium's secret box and derives the keys for it from a key
 * exchange. The cipher object carries keys and counters from frame to frame, and since the nonce
 * is built from the counter and not sent, both ends must handle the same frames in the same order.
 * Directional derivation hashes the secret twice with different index bytes, then assigns the two
 * results by side.
 */
#include "libs/qmz_common/src/tcp/stream_cipher.h"

#include <sodium.h>

#include <cstring>

#include "libs/qmz_common/src/helpers/sodium.h"

namespace qmz_common {

namespace {

// The header states these sizes without including libsodium; a mismatch would make the buffer
// arithmetic or the key length wrong, so it stops the build here.
static_assert(crypto_secretbox_MACBYTES == kSealOverhead);
static_assert(crypto_secretbox_KEYBYTES == 32);

using Nonce = std::array<std::uint8_t, crypto_secretbox_NONCEBYTES>;

// Writes the lowest byte first: counter 0x0102 gives n[0] = 2 and n[1] = 1, and the bytes after
// the first eight stay zero.
Nonce nonce_of(std::uint64_t counter) noexcept {
  Nonce n{};
  for (int i = 0; i < 8; ++i) n[i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return n;
}

void put_u32_le(std::uint8_t* out, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

void wipe(std::span<std::uint8_t> secret) noexcept { sodium_memzero(secret.data(), secret.size()); }

StreamCipher StreamCipher::shared(StreamKey& shared_key) noexcept {
  StreamCipher c;
  c.key = shared_key;
  wipe(shared_key);
  return c;
}

// Clears both keys but leaves mode and counters alone; the destructor and the move operations rely
// on it.
void StreamCipher::wipe_keys() noexcept {
  wipe(key);
  wipe(recv_key);
}

// `frame` must not point into `out`, because the resize may reallocate the storage before the
// frame is read.
void encrypt_frame_into(StreamCipher& cipher, std::span<const std::uint8_t> frame,
                        std::vector<std::uint8_t>& out) {
  ensure_sodium();
  cipher.send_counter += 1;
  const Nonce nonce = nonce_of(cipher.send_counter);
  const std::size_t at = out.size();
  out.resize(at + frame.size() + kSealOverhead);
  crypto_secretbox_easy(out.data() + at, frame.data(), frame.size(), nonce.data(),
                        cipher.key.data());
}

std::vector<std::uint8_t> encrypt_frame(StreamCipher& cipher, std::span<const std::uint8_t> frame) {
  std::vector<std::uint8_t> out;
  out.reserve(frame.size() + kSealOverhead);
  encrypt_frame_into(cipher, frame, out);
  return out;
}

Result<> decrypt_frame(StreamCipher& cipher, Bytes& frame) {
  if (frame.size() < 2) return {};
  ensure_sodium();
  // Counted before the length check, so a frame of 2 to 15 bytes uses up a nonce even though it
  // cannot hold a tag.
  cipher.recv_counter += 1;
  const Nonce nonce = nonce_of(cipher.recv_counter);
  const StreamKey& key = cipher.mode == 1 ? cipher.recv_key : cipher.key;
  if (frame.size() < kSealOverhead) return fail(ErrorKind::Other, "decryption error");
  // Opening into a separate buffer keeps the caller's frame intact until the tag has been
  // verified.
  BytesMut plain(frame.size() - kSealOverhead);
  // An empty plaintext still needs a valid pointer for libsodium.
  std::uint8_t none = 0;
  std::uint8_t* into = plain.spare() != nullptr ? plain.spare() : &none;
  if (crypto_secretbox_open_easy(into, frame.data(), frame.size(), nonce.data(), key.data()) != 0)
    return fail(ErrorKind::Other, "decryption error");
  plain.commit(frame.size() - kSealOverhead);
  frame = plain.split();
  return {};
}

Result<StreamKey> derive_stream_key(std::span<const std::uint8_t, 32> secret, std::uint8_t index,
                                    const KeyExchangeTranscript& transcript) {
  // The hash updates below read exactly 32 bytes from each vector, so the lengths must be checked
  // first.
  if (transcript.client_public_key.size() != 32 || transcript.server_public_key.size() != 32)
    return fail("key exchange transcript has a public key of the wrong length");
  ensure_sodium();
  crypto_generichash_state state;
  // Layout of the 17 bytes: label at 0 to 7, index at 8, server_version at 9 to 12, version at 13
  // to 16. Both ends must build the same bytes to get the same key.
  std::uint8_t head[8 + 1 + 4 + 4];
  std::memcpy(head, STREAM_KEY_LABEL, 8);
  head[8] = index;
  put_u32_le(head + 9, transcript.server_version);
  put_u32_le(head + 13, transcript.version);
  StreamKey out{};
  const bool ok =
      crypto_generichash_init(&state, secret.data(), secret.size(), out.size()) == 0 &&
      crypto_generichash_update(&state, head, sizeof head) == 0 &&
      crypto_generichash_update(&state, transcript.client_public_key.data(), 32) == 0 &&
      crypto_generichash_update(&state, transcript.server_public_key.data(), 32) == 0 &&
      crypto_generichash_final(&state, out.data(), out.size()) == 0;
  sodium_memzero(&state, sizeof state);
  if (!ok) {
    wipe(out);
    return fail("key derivation failed");
  }
  return out;
}

Result<StreamCipher> derive_directional_keys(StreamKey& secret, bool is_client,
                                             const KeyExchangeTranscript& transcript) {
  auto k1 = derive_stream_key(secret, 1, transcript);
  if (!k1) {
    wipe(secret);
    return std::unexpected(k1.error());
  }
  auto k2 = derive_stream_key(secret, 2, transcript);
  // Wiped only now because the second derivation still needs it, and before the check so that a
  // failure leaves nothing behind.
  wipe(secret);
  if (!k2) {
    wipe(*k1);
    return std::unexpected(k2.error());
  }
  StreamCipher c;
  c.mode = 1;
  // The sides mirror each other: the client's sending key k1 is the server's receiving key, and k2
  // the reverse.
  c.key = is_client ? *k1 : *k2;
  c.recv_key = is_client ? *k2 : *k1;
  // The derived keys are plain arrays that do not clear themselves, unlike the cipher they were
  // copied into.
  wipe(*k1);
  wipe(*k2);
  return c;
}

}  // namespace qmz_common
