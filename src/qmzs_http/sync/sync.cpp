/*
 * Registers a switch code with the API server by signing a message derived from it, and holds a
 * lock-protected flag. The code is hashed, the hash is hashed again behind a label to give the
 * verifier, and id, verifier and timestamp are joined into the message that the device key signs.
 * The same three values go into the JSON body with the signature, so message and body must be
 * built from identical strings. The coroutine at the end runs these steps, posts the result and
 * reads the answer, at most twice.
 */
#include "src/qmzs_http/sync/sync.h"

#include <sodium.h>

#include <chrono>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "libs/qmz_common/src/config/config.h"
#include "libs/qmz_common/src/config/key_pair.h"
#include "libs/qmz_common/src/helpers/base64.h"
#include "libs/qmz_common/src/tcp/stream_cipher.h"
#include "libs/qmz_common/src/json/document.h"
#include "libs/qmz_common/src/json/writer.h"
#include "libs/qmz_common/src/log/log.h"
#include "libs/qmz_common/src/log/outside_text.h"
#include "src/common/api_request.h"
#include "src/common/api_server.h"
#include "src/common/public_server.h"
#include "src/server/option_cache.h"

namespace libvantorel::qmzs_http::sync {

namespace {

constexpr const char* kTarget = "libvantorel::qmzs_http::sync";

struct ApiSyncState {
  std::mutex lock;
  bool flag = false;
};

// Created on first use and never destroyed, so the state stays valid even for code that runs
// during process exit.
ApiSyncState& API_SYNC_STATE() {
  static auto& s = *new ApiSyncState();
  return s;
}

// The 32-byte digest always encodes to 44 characters, padding included.
std::string sha256_base64(std::string_view bytes) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return qmz_common::base64_encode(digest);
}

// Whole seconds, rounded down: 1700000000999 ms gives "1700000000". A clock set before 1970 gives
// "0" instead of a negative number.
std::string now_timestamp() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? "0" : std::to_string(ms / 1000);
}

// The secret key copy of one registration, wiped when it ends.
struct SecretKey {
  std::vector<std::uint8_t> bytes;
  ~SecretKey() { qmz_common::wipe(bytes); }
};

enum class Reply { Accepted, Retry, Ended };

}  // namespace

bool api_sync_flag() {
  auto& s = API_SYNC_STATE();
  std::lock_guard lock(s.lock);
  return s.flag;
}

std::string switch_code_hash(std::string_view code) { return sha256_base64(code); }

std::string switch_code_verifier(std::string_view code) {
  // 21 is the label's length without its terminator. The zero byte is appended explicitly on the
  // next line because it is part of the hashed input.
  std::string input("switch-grant-verifier", 21);
  input.push_back('\0');
  input += switch_code_hash(code);
  return sha256_base64(input);
}

std::string switch_grant_message(std::string_view id, std::string_view verifier, std::string_view timestamp) {
  std::string m("switch-grant");
  // The zero byte before each part keeps the boundaries in the signed bytes: id "12" with verifier
  // "3" differs from id "1" with verifier "23".
  for (std::string_view part : {id, verifier, timestamp}) {
    m.push_back('\0');
    m += part;
  }
  return m;
}

std::string switch_grant_body(std::string_view id, std::string_view signature, std::string_view verifier,
                              std::string_view timestamp) {
  std::string out;
  const std::pair<std::string_view, std::string_view> members[] = {
      {"id", id}, {"signature", signature}, {"switch_code_verifier", verifier}, {"timestamp", timestamp}};
  out += '{';
  for (const auto& [key, value] : members) {
    // A size of 1 means that only the opening brace is present, so the first member gets no comma.
    if (out.size() > 1) out += ',';
    qmz_common::json::write_string(out, key);
    out += ':';
    qmz_common::json::write_string(out, value);
  }
  out += '}';
  return out;
}

// The code is taken by value, so the coroutine owns it across the suspension at the post.
qmz_common::Task<void> register_switch_grant_at(std::string code, std::optional<std::int64_t> now_seconds) {
  const std::string base = common::api_server_url(server::get_cached_option("api-server"),
                                                  server::get_cached_option("custom-rendezvous-server"));
  if (base.empty() || common::is_public_server(base)) co_return;

  const std::string verifier = switch_code_verifier(code);
  std::string timestamp = now_seconds ? std::to_string(*now_seconds) : now_timestamp();
  const std::string id = qmz_common::config::get_id();
  auto pair = qmz_common::config::get_key_pair();
  // The key moves into the wiping holder before the first check, so each co_return below clears
  // it.
  SecretKey secret{std::move(pair.secret_key)};
  // crypto_sign_detached takes no key length and reads a fixed number of bytes, so a missing or
  // short key has to be stopped here.
  if (secret.bytes.size() != crypto_sign_SECRETKEYBYTES) {
    LOG_ERROR(kTarget, "Failed to register switch grant: no device key");
    co_return;
  }
  const std::string url = base + "/api/switch-grant";

  // Id, verifier and key stay the same in both attempts. Only the timestamp changes, and as it is
  // part of the signed message, the signature and body are rebuilt each time.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    const std::string message = switch_grant_message(id, verifier, timestamp);
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), secret.bytes.data());
    std::string body = switch_grant_body(id, qmz_common::base64_encode(signature), verifier, timestamp);
    auto post = common::post_api_request(url, std::move(body), std::string());
    auto reply = co_await std::move(post);
    if (!reply) {
      LOG_ERROR(kTarget, "Failed to register switch grant: {}", qmz_common::log::escaped(reply.error().message()));
      co_return;
    }
    auto doc = qmz_common::json::Document::parse(*reply);
    if (!doc) {
      LOG_ERROR(kTarget, "Failed to register switch grant: invalid response: {}",
                qmz_common::log::escaped(doc.error().message()));
      co_return;
    }
    // A member given twice counts with its last value.
    std::optional<bool> accepted;
    std::optional<std::int64_t> server_time;
    for (const auto& member : doc->root().members()) {
      const auto kind = member.value.kind();
      if (member.key == "accepted") {
        // A value of another type clears an earlier one, so true followed by a string counts as
        // missing.
        accepted = kind == qmz_common::json::Kind::Bool ? std::optional(member.value.boolean()) : std::nullopt;
      } else if (member.key == "server_time") {
        server_time = std::nullopt;
        if (kind == qmz_common::json::Kind::Int) server_time = member.value.int_value();
        // Unsigned values above INT64_MAX leave the time unset, since they do not fit the signed
        // type.
        if (kind == qmz_common::json::Kind::Uint && member.value.uint_value() <= static_cast<std::uint64_t>(INT64_MAX))
          server_time = static_cast<std::int64_t>(member.value.uint_value());
      }
    }
    if (!accepted) {
      LOG_ERROR(kTarget, "Failed to register switch grant: missing accepted response");
      co_return;
    }
    if (*accepted) co_return;
    // Without a server time there is no new timestamp to sign, so a retry would only repeat the
    // same claim.
    if (!server_time) {
      LOG_ERROR(kTarget, "Failed to register switch grant: rejected by server");
      co_return;
    }
    if (attempt == 2) {
      LOG_ERROR(kTarget, "Failed to register switch grant after retrying with server time");
      co_return;
    }
    LOG_WARN(kTarget, "Switch grant timestamp rejected, retrying with server time");
    timestamp = std::to_string(*server_time);
  }
}

// Not a coroutine itself: it hands back the other function's task, and nullopt selects the system
// clock.
qmz_common::Task<void> register_switch_grant(std::string code) {
  return register_switch_grant_at(std::move(code), std::nullopt);
}

}  // namespace libvantorel::qmzs_http::sync
