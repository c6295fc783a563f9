/*
 * Drives secure_tcp_handshake over a loopback TCP pair, with the server's half of the exchange
 * built here from plain libsodium calls. FakeServer makes the signed first frame, Handshake
 * delivers it from a second thread and brings back the client's reply, and open_reply unseals the
 * symmetric key in that reply so that a test can compare it with the client's cipher. The tests
 * cover key text refused early, first frames refused with a given error, the keys agreed for zero
 * and non-zero versions, and a server that stays silent.
 */
#include "src/common/secure_handshake.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <thread>

#include "build_settings.h"
#include "libs/qmz_common/src/helpers/base64.h"
#include "libs/qmz_common/src/helpers/sodium.h"
#include "libs/qmz_common/src/rendezvous/message.h"
#include "libs/qmz_common/src/tcp/tcp_test_support.h"

namespace libvantorel::common {
namespace {

namespace rz = qmz_common::rendezvous;
using qmz_common::block_on;
using qmz_common::FramedTcpStream;
using qmz_common::StreamKey;
using qmz_common::TransportStream;
using Blob = std::vector<std::uint8_t>;

// The server half of the exchange, written directly with libsodium.
struct FakeServer {
  // Two separate pairs: the sign pair vouches for what the server sends, and its public half is
  // the key text given to the client; the box pair opens the sealed symmetric key.
  std::array<std::uint8_t, 32> sign_pk{};
  std::array<std::uint8_t, 64> sign_sk{};
  std::array<std::uint8_t, 32> box_pk{};
  std::array<std::uint8_t, 32> box_sk{};

  FakeServer() {
    qmz_common::ensure_sodium();
    crypto_sign_keypair(sign_pk.data(), sign_sk.data());
    crypto_box_keypair(box_pk.data(), box_sk.data());
  }
  std::string key_text() const { return qmz_common::base64_encode(sign_pk); }

  // Returns the 64-byte signature followed by the content, the combined form crypto_sign writes,
  // so a 32-byte key becomes 96 bytes.
  Blob sign(std::span<const std::uint8_t> content, const std::array<std::uint8_t, 64>* sk = nullptr) const {
    Blob out(content.size() + crypto_sign_BYTES);
    crypto_sign(out.data(), nullptr, content.data(), content.size(), (sk ? *sk : sign_sk).data());
    return out;
  }
  Blob params(std::span<const std::uint8_t> key, std::uint32_t version) const {
    rz::SignedKeyExchangeParams p;
    p.key.assign(key.begin(), key.end());
    p.version = version;
    // The label goes in front of the serialized parameters and under the same signature; a refusal
    // case below signs content without it and expects an error.
    Blob content(rz::kSignedParamsLabel.begin(), rz::kSignedParamsLabel.end());
    auto body = rz::serialize_signed_key_exchange_params(p);
    content.insert(content.end(), body->begin(), body->end());
    return sign(content);
  }
  // The server's first frame.
  Blob first(std::vector<Blob> keys, std::uint32_t version, Blob signed_params = {}) const {
    rz::RendezvousEnvelope e;
    auto& kx = e.member.emplace<rz::RendezvousEnvelope::kKeyExchangeMessage>();
    kx.keys = std::move(keys);
    kx.version = version;
    kx.signed_params = std::move(signed_params);
    return *rz::serialize_rendezvous_message(e);
  }
  Blob first(std::uint32_t version) const { return first({sign(box_pk)}, version); }
};

struct Outcome {
  qmz_common::Result<> result;
  std::optional<Blob> reply;  // the frame the client sent back, if any
};

struct Handshake {
  qmz_common::testing::LoopbackPair loop;
  // Declared after loop because its initializer moves the client's socket out of loop. It is
  // optional so that run can destroy it and thereby close the connection.
  std::optional<TransportStream> stream{TransportStream(std::move(*loop.stream))};

  // The peer sends `first` (or closes at once when it is empty) and then reads one frame.
  Outcome run(std::optional<Blob> first, std::string key_text) {
    // Written by the peer thread and read only after the join, so it needs no lock.
    std::optional<Blob> reply;
    std::thread peer([&] {
      if (!first) {
        loop.peer->close();
        return;
      }
      qmz_common::testing::write_raw_frame(*loop.peer, *first);
      reply = qmz_common::testing::read_raw_frame(*loop.peer);
    });
    // The peer needs a thread of its own: block_on holds this one until the handshake ends, while
    // the other end has to write the frame and read the reply.
    auto r = block_on(loop.runtime, secure_tcp_handshake(*stream, key_text, true));
    if (!r) stream.reset();  // a failed handshake sends nothing: end the peer's read
    peer.join();
    return {std::move(r), std::move(reply)};
  }
  // Call this only after a successful run: a failed one has reset stream. std::get throws if inner
  // does not hold a FramedTcpStream.
  std::optional<qmz_common::StreamCipher>& cipher() {
    return std::get<FramedTcpStream>(stream->inner).cipher();
  }
};

TEST(SecureHandshake, BadKeyTextFailsBeforeReading) {
  FakeServer server;
  const std::string good = server.key_text();
  // 32 key bytes encode to 44 base64 characters, the last one padding, so the first 43 are
  // incomplete. The next two texts are well-formed but decode to 31 and 33 bytes.
  for (const std::string& text : {good.substr(0, 43), qmz_common::base64_encode(Blob(31, 1)),
                                  qmz_common::base64_encode(Blob(33, 1)), std::string()}) {
    Handshake h;
    const Blob frame = server.first(1);
    // The frame is written before the handshake starts, so a client that read first would consume
    // it; next_message must still return the same bytes afterwards.
    qmz_common::testing::write_raw_frame(*h.loop.peer, frame);
    auto r = block_on(h.loop.runtime, secure_tcp_handshake(*h.stream, text, false));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), "Handshake failed: invalid public key from rendezvous server");
    auto unread = block_on(h.loop.runtime, qmz_common::next_message(*h.stream));
    ASSERT_TRUE(unread && *unread) << "the server's frame is still there";
    EXPECT_EQ(Blob((*unread)->span().begin(), (*unread)->span().end()), frame);
  }
}

TEST(SecureHandshake, RefusedFirstFrames) {
  FakeServer server, other;
  Blob short_key(31, 5);
  Blob top_bit = Blob(server.box_pk.begin(), server.box_pk.end());
  // Without signed parameters this key is refused below although its signature is good; with them,
  // NonZeroVersionsDeriveKeysPerDirection expects it to be accepted.
  top_bit[31] |= 0x80;
  rz::RendezvousEnvelope other_member;
  other_member.member.emplace<rz::RendezvousEnvelope::kBlobMessage>();
  // The label with an empty parameter body: it gets past the label check, but the key and version
  // do not match the frame's, hence a mismatch rather than missing parameters.
  Blob label_only(rz::kSignedParamsLabel.begin(), rz::kSignedParamsLabel.end());
  const Blob low_order(32, 0);  // the box refuses this key

  const std::string invalid = "Handshake failed: invalid key exchange message";
  const std::string mismatch = "Key exchange version or public key does not match its signature";
  const std::string missing = "Missing or invalid signed key exchange parameters";
  // The expected text tells which check stopped the frame. For instance, 63 bytes are one short of
  // a signature alone, while a signed 31-byte key opens correctly and then fails on its length. An
  // empty optional makes the peer close the connection, whereas an empty Blob is sent as a frame
  // of zero bytes.
  struct Case {
    const char* name;
    std::optional<Blob> first;
    std::string error;
  } cases[] = {
      {"stream closed", std::nullopt, invalid},
      {"not an envelope", Blob{0xFF}, invalid},
      {"another member", *rz::serialize_rendezvous_message(other_member), invalid},
      {"no member", Blob{}, invalid},
      {"zero keys", server.first({}, 1), invalid},
      {"two keys", server.first({server.sign(server.box_pk), server.sign(server.box_pk)}, 1), invalid},
      {"signed by another key", other.first(1), "Signature mismatch in key exchange"},
      {"shorter than a signature", server.first({Blob(63, 1)}, 1), "Signature mismatch in key exchange"},
      {"31-byte key", server.first({server.sign(short_key)}, 1), "Wrong their public length in key exchange"},
      {"top bit, no params", server.first({server.sign(top_bit)}, 1), missing},
      {"params not signed", server.first({server.sign(server.box_pk)}, 1, Blob(80, 1)), missing},
      {"params signed by another key",
       server.first({server.sign(server.box_pk)}, 1, other.params(server.box_pk, 1)), missing},
      {"params without the label", server.first({server.sign(server.box_pk)}, 1, server.sign(Blob(20, 1))),
       missing},
      {"params just the label", server.first({server.sign(server.box_pk)}, 1, server.sign(label_only)),
       mismatch},
      {"params version one higher",
       server.first({server.sign(server.box_pk)}, 1, server.params(server.box_pk, 2)), mismatch},
      {"params of another key", server.first({server.sign(server.box_pk)}, 1, server.params(short_key, 1)),
       mismatch},
      {"low-order box key", server.first({server.sign(low_order)}, 1), invalid},
  };
  for (auto& c : cases) {
    // Each row needs a new connection, since a refused handshake destroys the stream.
    Handshake h;
    auto out = h.run(c.first, server.key_text());
    ASSERT_FALSE(out.result) << c.name;
    EXPECT_EQ(out.result.error().message(), c.error) << c.name;
    EXPECT_FALSE(out.reply) << c.name << ": nothing is sent";
  }
}

// Opens the sealed symmetric key of the reply and checks its shape.
StreamKey open_reply(const FakeServer& server, const Blob& frame, std::uint32_t expected_version,
                     Blob& client_pk) {
  // GoogleTest's ASSERT macros need a function that returns void, so the checks here are EXPECTs,
  // and a reply with wrong key sizes returns the zeroed key with the failure already recorded.
  auto e = rz::parse_rendezvous_message(frame);
  EXPECT_TRUE(e);
  const auto* kx = rz::member_if<rz::RendezvousEnvelope::kKeyExchangeMessage>(*e);
  EXPECT_TRUE(kx);
  StreamKey sym{};
  if (!kx) return sym;
  EXPECT_EQ(kx->keys.size(), 2u);
  EXPECT_EQ(kx->version, expected_version);
  EXPECT_TRUE(kx->signed_params.empty());
  // The client's public key has 32 bytes; the sealed key is the 32-byte symmetric key plus the
  // 16-byte box tag, 48 in all. The sizes are checked first because the call below reads fixed
  // lengths.
  if (kx->keys.size() != 2 || kx->keys[0].size() != 32 || kx->keys[1].size() != 48) {
    ADD_FAILURE() << "reply keys of the wrong sizes";
    return sym;
  }
  client_pk = kx->keys[0];
  const std::array<std::uint8_t, 24> nonce{};
  // Opening takes the client's public key and the server's secret key. The nonce is all zero on
  // both sides, so a key sealed with another nonce fails here.
  EXPECT_EQ(crypto_box_open_easy(sym.data(), kx->keys[1].data(), 48, nonce.data(), client_pk.data(),
                                 server.box_sk.data()),
            0);
  return sym;
}

TEST(SecureHandshake, VersionZeroSharesOneKey) {
  FakeServer server;
  Handshake h;
  auto out = h.run(server.first(0), server.key_text());
  ASSERT_TRUE(out.result) << out.result.error().message();
  ASSERT_TRUE(out.reply);
  Blob client_pk;
  StreamKey sym = open_reply(server, *out.reply, 0, client_pk);
  ASSERT_TRUE(h.cipher());
  // Mode 0 uses the symmetric key from the reply as it is, with no derivation per direction.
  EXPECT_EQ(h.cipher()->mode, 0);
  EXPECT_EQ(h.cipher()->key, sym);
}

TEST(SecureHandshake, NonZeroVersionsDeriveKeysPerDirection) {
  FakeServer server;
  Blob top_bit(server.box_pk.begin(), server.box_pk.end());
  top_bit[31] |= 0x80;  // the box disregards the bit; the transcript keeps it
  struct Case {
    const char* name;
    Blob first;
    Blob server_key;
    std::uint32_t version;
  } cases[] = {
      {"version 5, no params", server.first(5), Blob(server.box_pk.begin(), server.box_pk.end()), 5},
      {"version 1, signed params", server.first({server.sign(server.box_pk)}, 1, server.params(server.box_pk, 1)),
       Blob(server.box_pk.begin(), server.box_pk.end()), 1},
      {"top bit, signed params", server.first({server.sign(top_bit)}, 3, server.params(top_bit, 3)), top_bit, 3},
  };
  for (auto& c : cases) {
    Handshake h;
    auto out = h.run(c.first, server.key_text());
    ASSERT_TRUE(out.result) << c.name << ": " << out.result.error().message();
    ASSERT_TRUE(out.reply) << c.name;
    Blob client_pk;
    // The reply carries version 1 whichever non-zero version the server offered, here 5, 1 or 3.
    StreamKey sym = open_reply(server, *out.reply, 1, client_pk);
    // The server's side of the same transcript: first number the server's version.
    qmz_common::KeyExchangeTranscript t{client_pk, c.server_key, c.version, 1};
    // The same secret and transcript seen from the other end, so the two results mirror each
    // other: the client's sending key is the server's receiving key and the reverse.
    auto server_cipher = qmz_common::derive_directional_keys(sym, false, t);
    ASSERT_TRUE(server_cipher) << c.name;
    ASSERT_TRUE(h.cipher()) << c.name;
    EXPECT_EQ(h.cipher()->mode, 1) << c.name;
    EXPECT_EQ(h.cipher()->key, server_cipher->recv_key) << c.name;
    EXPECT_EQ(h.cipher()->recv_key, server_cipher->key) << c.name;
  }
}

TEST(SecureHandshake, RepliesAreFreshAndRefuseLowOrderKeys) {
  FakeServer server;
  // The input is the same twice, but the client's key pair and the symmetric key are made anew for
  // each reply, so all three outputs must differ.
  auto a = create_key_exchange_reply(server.box_pk);
  auto b = create_key_exchange_reply(server.box_pk);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->client_public_key, b->client_public_key);
  EXPECT_NE(a->symmetric_key, b->symmetric_key);
  EXPECT_NE(a->sealed_key, b->sealed_key);

  const std::array<std::uint8_t, 32> zero{};
  auto bad = create_key_exchange_reply(zero);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Handshake failed: invalid key exchange message");
}

TEST(SecureHandshake, PublicKeyFallsBackToTheBuiltInKey) {
  // No option "key" is set in the test process.
  EXPECT_EQ(block_on(rendezvous_public_key(true)), build_settings::kRendezvousKey);
}

TEST(SecureHandshake, SilentServerTimesOut) {
  FakeServer server;
  Handshake h;
  const auto start = std::chrono::steady_clock::now();
  // The peer's socket stays open and writes nothing, and the key text is valid, so the step
  // timeout has to end the wait. The elapsed time is checked only from below, so a slow machine
  // does not fail the test.
  auto r = block_on(h.loop.runtime, secure_tcp_handshake(*h.stream, server.key_text(), false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "deadline has elapsed");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kHandshakeStepTimeoutMs));
}

}  // namespace
}  // namespace libvantorel::common
