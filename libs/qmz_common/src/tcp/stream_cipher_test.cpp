/*
 * Checks the cipher from three sides: against libsodium called directly, between two cipher
 * objects acting as peers, and against fixed derivation results. The small helpers build
 * repeatable keys, transcripts and frames. Much of the checking concerns state left behind, namely
 * the counters after good and bad frames and the wiping of keys handed in.
 */
#include "libs/qmz_common/src/tcp/stream_cipher.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

namespace qmz_common {
namespace {

StreamKey key_of(std::uint8_t fill) {
  StreamKey k;
  k.fill(fill);
  return k;
}

// Two digits per byte, high half first, so 0x0a prints as "0a".
std::string hex(std::span<const std::uint8_t> b) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

Bytes bytes_of(std::span<const std::uint8_t> b) { return Bytes::copy_from(b); }

// Each field has a different value, so swapping the public keys or the versions during hashing
// would change the derived keys.
KeyExchangeTranscript transcript() {
  KeyExchangeTranscript t;
  t.client_public_key.assign(32, 0xaa);
  t.server_public_key.assign(32, 0xbb);
  t.server_version = 7;
  t.version = 1;
  return t;
}

TEST(StreamCipher, SealsWithTheCounterAsNonceTagFirst) {
  StreamKey k = key_of(3);
  StreamCipher c = StreamCipher::shared(k);
  EXPECT_EQ(k, StreamKey{}) << "the given key is wiped";
  const std::uint8_t msg[] = {'h', 'i', '!'};
  for (std::uint64_t counter = 1; counter <= 2; ++counter) {
    auto sealed = encrypt_frame(c, msg);
    ASSERT_EQ(sealed.size(), sizeof msg + 16);
    EXPECT_EQ(c.send_counter, counter);
    // The nonce is built by hand and the box opened with libsodium itself; a mistake shared by
    // sealing and opening could otherwise go unnoticed.
    std::uint8_t nonce[24] = {};
    nonce[0] = static_cast<std::uint8_t>(counter);
    std::uint8_t plain[3];
    // A fresh copy is needed, since k was zeroed when the cipher was made.
    const StreamKey raw = key_of(3);
    ASSERT_EQ(crypto_secretbox_open_easy(plain, sealed.data(), sealed.size(), nonce, raw.data()), 0);
    EXPECT_EQ(std::string(plain, plain + 3), "hi!");
  }
  // Sealing must not touch the receive counter.
  EXPECT_EQ(c.recv_counter, 0u);
}

TEST(StreamCipher, ModeZeroBothEndsAndTheShortFrameRules) {
  // Two arrays are needed because each call to shared wipes the one it is given.
  StreamKey a = key_of(9), b = key_of(9);
  StreamCipher tx = StreamCipher::shared(a), rx = StreamCipher::shared(b);

  // An empty frame seals to 16 bytes and opens to an empty frame.
  Bytes empty = bytes_of(encrypt_frame(tx, {}));
  ASSERT_EQ(empty.size(), 16u);
  ASSERT_TRUE(decrypt_frame(rx, empty));
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(rx.recv_counter, 1u);

  // One byte passes unchanged and is not counted.
  const std::uint8_t one[] = {0x42};
  Bytes single = bytes_of(one);
  ASSERT_TRUE(decrypt_frame(rx, single));
  EXPECT_EQ(single, bytes_of(one));
  EXPECT_EQ(rx.recv_counter, 1u);

  // 2 to 15 bytes fail, stay as they were and still count: the next sealed frame
  // (counter 2 at the sender) then meets receive counter 3 and fails too.
  const std::uint8_t few[] = {1, 2, 3, 4, 5};
  Bytes short_frame = bytes_of(few);
  auto r = decrypt_frame(rx, short_frame);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "decryption error");
  EXPECT_EQ(r.error().kind(), ErrorKind::Other);
  EXPECT_EQ(short_frame, bytes_of(few));
  EXPECT_EQ(rx.recv_counter, 2u);
  const std::uint8_t msg[] = {'x', 'y'};
  Bytes next = bytes_of(encrypt_frame(tx, msg));
  EXPECT_FALSE(decrypt_frame(rx, next));
  EXPECT_EQ(rx.recv_counter, 3u);
  // Once out of step, every later frame fails too (nothing resynchronises).
  Bytes third = bytes_of(encrypt_frame(tx, msg));
  EXPECT_FALSE(decrypt_frame(rx, third));
}

TEST(StreamCipher, DerivedKeysMatchTheKeyedHashVectors) {
  StreamKey secret;
  // The secret is the byte sequence 0 to 31, which makes the expected values below reproducible
  // with another BLAKE2b implementation.
  for (int i = 0; i < 32; ++i) secret[i] = static_cast<std::uint8_t>(i);
  // Keyed BLAKE2b-256 of "knro-zfw" || index || 7 (LE32) || 1 (LE32) || cpk || spk.
  auto k1 = derive_stream_key(secret, 1, transcript());
  auto k2 = derive_stream_key(secret, 2, transcript());
  ASSERT_TRUE(k1 && k2);
  // Fixed values catch a change of hash input that both ends would share, which the round trip
  // further down cannot detect.
  EXPECT_EQ(hex(*k1), "83ff0e2799d43c29b88bcc9f975c25fc6ec9cd1f8050e0ca59f4d9c7d4f51849");
  EXPECT_EQ(hex(*k2), "f81d5fc92c17ea675856c98142aa14f953116596ec68e045c23a858332841223");

  // Copies, because the directional derivation zeroes its argument while k1 and k2 came from the
  // original.
  StreamKey s1 = secret, s2 = secret;
  auto client = derive_directional_keys(s1, true, transcript());
  auto server = derive_directional_keys(s2, false, transcript());
  ASSERT_TRUE(client && server);
  EXPECT_EQ(s1, StreamKey{});
  EXPECT_EQ(s2, StreamKey{});
  EXPECT_EQ(client->mode, 1);
  EXPECT_EQ(client->key, *k1);
  EXPECT_EQ(client->recv_key, *k2);
  // Equality across the two sides is what lets one end open what the other sealed.
  EXPECT_EQ(server->key, client->recv_key);
  EXPECT_EQ(server->recv_key, client->key);

  // Frames cross in both directions.
  const std::uint8_t msg[] = {'p', 'i', 'n', 'g'};
  Bytes up = bytes_of(encrypt_frame(*client, msg));
  ASSERT_TRUE(decrypt_frame(*server, up));
  EXPECT_EQ(up.view(), "ping");
  Bytes down = bytes_of(encrypt_frame(*server, msg));
  ASSERT_TRUE(decrypt_frame(*client, down));
  EXPECT_EQ(down.view(), "ping");
}

TEST(StreamCipher, WrongKeyLengthsFailBeforeHashingAndTheSecretIsWiped) {
  // Round 0 cuts the client key to 31 bytes and round 1 the server key, so each length check is
  // exercised alone.
  for (auto shorten : {0, 1}) {
    auto t = transcript();
    (shorten == 0 ? t.client_public_key : t.server_public_key).resize(31);
    StreamKey secret = key_of(5);
    auto r = derive_stream_key(secret, 1, t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "key exchange transcript has a public key of the wrong length");
    // The secret is still intact at this point, as derive_stream_key only reads it; the zeros
    // found below therefore come from this call.
    auto d = derive_directional_keys(secret, true, t);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), r.error().message());
    EXPECT_EQ(secret, StreamKey{});
  }
}

}  // namespace
}  // namespace qmz_common
