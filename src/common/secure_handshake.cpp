/*
 * Encrypts a plain rendezvous stream in one exchange of frames. The checks build on each other:
 * the configured key verifies the server's box key, that key and any signed parameters must agree,
 * and only then is a symmetric key made and sealed. Nothing is sent before all checks on the
 * server's frame have passed. The answer leaves in plain form, and the stream switches to the new
 * key last.
 */
#include "src/common/secure_handshake.h"

#include <sodium.h>

#include <optional>
#include <vector>

#include "build_settings.h"
#include "libs/qmz_common/src/config/options.h"
#include "libs/qmz_common/src/helpers/base64.h"
#include "libs/qmz_common/src/helpers/sodium.h"
#include "libs/qmz_common/src/log/log.h"
#include "libs/qmz_common/src/rendezvous/message.h"
#include "src/ipc/session_requests.h"

namespace libvantorel::common {

namespace rz = qmz_common::rendezvous;
using qmz_common::fail;
using qmz_common::Result;
using qmz_common::Task;

namespace {

constexpr const char* kInvalidKeyExchange = "Handshake failed: invalid key exchange message";

// The content of an Ed25519 signed message (signature first), or nothing when it does
// not verify.
std::optional<std::vector<std::uint8_t>> open_signed(std::span<const std::uint8_t> signed_message,
                                                     std::span<const std::uint8_t, 32> key) {
  // A signature takes 64 bytes, so an absent or short message, such as an empty `signed_params`,
  // ends here.
  if (signed_message.size() < crypto_sign_BYTES) return std::nullopt;
  std::vector<std::uint8_t> out(signed_message.size());
  unsigned long long n = 0;
  if (crypto_sign_open(out.data(), &n, signed_message.data(), signed_message.size(),
                       key.data()) != 0)
    return std::nullopt;
  // A 96-byte message leaves n = 32 bytes of content behind its signature.
  out.resize(n);
  return out;
}

}  // namespace

Task<std::string> rendezvous_public_key(bool local) {
  std::string key;
  if (local) {
    key = qmz_common::config::get_option("key");
  } else {
    auto options = co_await ipc::fetch_options_over_ipc();
    if (auto it = options.find("key"); it != options.end()) key = it->second;
  }
  // A missing option and an empty one both end here, whether read locally or asked over IPC.
  if (key.empty()) key = build_settings::kRendezvousKey;
  co_return key;
}

Result<KeyExchangeReply> create_key_exchange_reply(std::span<const std::uint8_t, 32> server_box_key) {
  // Must come before the key pair and random calls, which need the library initialised.
  qmz_common::ensure_sodium();
  KeyExchangeReply reply;
  std::array<std::uint8_t, crypto_box_SECRETKEYBYTES> secret{};
  crypto_box_keypair(reply.client_public_key.data(), secret.data());
  randombytes_buf(reply.symmetric_key.data(), reply.symmetric_key.size());
  // A nonce must not repeat under one key pair. The fixed one is sound because the pair is fresh
  // on each call and seals a single message; keeping the pair for reuse would break this.
  const std::array<std::uint8_t, crypto_box_NONCEBYTES> nonce{};
  const int sealed = crypto_box_easy(reply.sealed_key.data(), reply.symmetric_key.data(),
                                     reply.symmetric_key.size(), nonce.data(), server_box_key.data(),
                                     secret.data());
  // Wiped before the result is tested, so both exits are covered.
  qmz_common::wipe(secret);
  if (sealed != 0) {
    qmz_common::wipe(reply.symmetric_key);
    return fail(kInvalidKeyExchange);
  }
  return reply;
}

Task<Result<>> secure_tcp_handshake(qmz_common::TransportStream& stream, std::string key_text,
                                    bool log_success) {
  const auto decoded = qmz_common::base64_decode(key_text);
  if (!decoded || decoded->size() != 32)
    co_return fail("Handshake failed: invalid public key from rendezvous server");
  const std::span<const std::uint8_t, 32> sign_key(decoded->data(), 32);

  auto frame = co_await qmz_common::next_message_within(stream, kHandshakeStepTimeoutMs);
  // An expiry keeps its own error; other read errors and the end of the stream become the
  // invalid-message error.
  if (!frame && frame.error() == qmz_common::deadline_elapsed()) co_return std::unexpected(frame.error());
  if (!frame || !*frame) co_return fail(kInvalidKeyExchange);
  auto envelope = rz::parse_rendezvous_message((**frame).span());
  if (!envelope) co_return fail(kInvalidKeyExchange);
  const auto* kx = rz::member_if<rz::RendezvousEnvelope::kKeyExchangeMessage>(*envelope);
  if (!kx || kx->keys.size() != 1) co_return fail(kInvalidKeyExchange);

  const auto server_key = open_signed(kx->keys[0], sign_key);
  if (!server_key) co_return fail("Signature mismatch in key exchange");
  if (server_key->size() != 32) co_return fail("Wrong their public length in key exchange");

  // X25519 ignores the top bit of a key's last byte, so here it serves as a flag inside the signed
  // content. With 0x85 in byte 31 the parameters are checked even when `signed_params` is empty;
  // with 0x05 they are checked only if some were sent.
  const bool params_required = ((*server_key)[31] & 0x80) != 0;
  if (params_required || !kx->signed_params.empty()) {
    const auto opened = open_signed(kx->signed_params, sign_key);
    const auto params = rz::parse_signed_kx_params(
        opened ? std::optional<std::span<const std::uint8_t>>(*opened) : std::nullopt);
    if (!params) co_return fail("Missing or invalid signed key exchange parameters");
    // The envelope's version lies outside the signature on the key; this comparison ties it,
    // together with the key, to the signed parameters.
    if (params->key != *server_key || params->version != kx->version)
      co_return fail("Key exchange version or public key does not match its signature");
  }

  auto reply = create_key_exchange_reply(std::span<const std::uint8_t, 32>(server_key->data(), 32));
  if (!reply) co_return std::unexpected(reply.error());
  // Declared after `reply`, so it runs while the key's storage still exists. It covers a failed
  // send and a coroutine destroyed while it waits.
  struct WipeUnlessInstalled {
    qmz_common::StreamKey& key;
    ~WipeUnlessInstalled() { qmz_common::wipe(key); }
  } wipe_guard{reply->symmetric_key};

  // Version 0 is answered with 0 and every other version with 1, so 3 also gives 1.
  const std::uint32_t reply_version = kx->version != 0 ? 1 : 0;
  rz::RendezvousEnvelope answer;
  auto& out = answer.member.emplace<rz::RendezvousEnvelope::kKeyExchangeMessage>();
  out.keys = {rz::Blob(reply->client_public_key.begin(), reply->client_public_key.end()),
              rz::Blob(reply->sealed_key.begin(), reply->sealed_key.end())};
  out.version = reply_version;
  // Must precede the switch to the new key: the server cannot open sealed frames until this one
  // has brought it the key.
  auto sent = co_await qmz_common::timeout_after_ms(qmz_common::send_message(stream, answer),
                                                    kHandshakeStepTimeoutMs);
  if (!sent) co_return std::unexpected(sent.error());

  // Holds both public keys and both versions as they were exchanged, including the server's
  // version before it was reduced to 0 or 1.
  const qmz_common::KeyExchangeTranscript transcript{
      std::vector<std::uint8_t>(reply->client_public_key.begin(), reply->client_public_key.end()),
      *server_key, kx->version, reply_version};
  // Wipes the key on every path, so the guard's second wipe is harmless.
  auto applied = qmz_common::apply_stream_key(stream, reply->symmetric_key, true, transcript);
  if (!applied) co_return std::unexpected(applied.error());
  if (log_success) LOG_INFO("libvantorel::common", "Connection secured");
  co_return Result<>{};
}

}  // namespace libvantorel::common
