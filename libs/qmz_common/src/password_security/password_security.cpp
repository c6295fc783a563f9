/*
 * Turns configuration values into sealed text and back. Storing goes from the text through the key
 * derivation and the box to base64; loading takes the reverse path, trying the current layout
 * before the older one and the machine's key before the fall-back key. A text that cannot be
 * opened is returned as it was, with flags telling the caller whether it was opened and whether it
 * should be written again.
 */
#include "libs/qmz_common/src/password_security/password_security.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include <sodium.h>

#include "libs/qmz_common/src/config/key_pair.h"
#include "libs/qmz_common/src/helpers/base64.h"
#include "libs/qmz_common/src/helpers/sodium.h"
#include "libs/qmz_common/src/helpers/utf8.h"
#include "libs/qmz_common/src/log/log.h"
#include "libs/qmz_common/src/machine/machine_uid.h"

namespace qmz_common {

namespace {

constexpr const char* kTarget = "qmz_common::password_security";
constexpr std::uint8_t kFormMarker = 1;
constexpr std::size_t kNonceBytes = crypto_secretbox_NONCEBYTES;  // 24
constexpr std::size_t kMacBytes = crypto_secretbox_MACBYTES;      // 16
// The marker and the nonce, 25 bytes; with the authenticator, the smallest sealed value has 41.
constexpr std::size_t kHeaderBytes = 1 + kNonceBytes;

static_assert(crypto_secretbox_KEYBYTES == 32);

// The field key, wiped when it goes out of scope.
class FieldKey {
 public:
  explicit FieldKey(std::span<const std::uint8_t> material) {
    // Longer material is cut and shorter material leaves zeros behind it: 20 bytes fill the front
    // and 12 zeros follow.
    std::copy_n(material.begin(), std::min(material.size(), bytes_.size()), bytes_.begin());
  }
  ~FieldKey() { sodium_memzero(bytes_.data(), bytes_.size()); }
  FieldKey(const FieldKey&) = delete;
  FieldKey& operator=(const FieldKey&) = delete;
  const unsigned char* data() const noexcept { return bytes_.data(); }

 private:
  std::array<std::uint8_t, crypto_secretbox_KEYBYTES> bytes_{};
};

// Nonces come from the system's secure random source, fetched for 32 nonces at a time
// (one system call per nonce would cost more than the sealing). A forked child drops
// what it inherited, so two processes never seal with the same nonce.
std::atomic<std::uint64_t>& fork_generation() {
  static auto& generation = *new std::atomic<std::uint64_t>(0);
  return generation;
}

void fresh_nonce(unsigned char* nonce) {
  // One registration per process, since each further one would make the handler run once more at
  // every fork.
  static std::once_flag registered;
  std::call_once(registered, [] {
    pthread_atfork(nullptr, nullptr, [] { fork_generation().fetch_add(1); });
  });
  struct Pool {
    std::array<unsigned char, 32 * kNonceBytes> bytes{};
    // Starts as used up, so that a thread's first request fills the pool.
    std::size_t used = 32 * kNonceBytes;
    std::uint64_t generation = 0;
  };
  // Each thread draws from its own pool, so no lock is needed and two threads do not share a
  // nonce.
  thread_local Pool pool;
  const std::uint64_t generation = fork_generation().load();
  if (pool.used == pool.bytes.size() || pool.generation != generation) {
    randombytes_buf(pool.bytes.data(), pool.bytes.size());
    pool.used = 0;
    pool.generation = generation;
  }
  std::memcpy(nonce, pool.bytes.data() + pool.used, kNonceBytes);
  sodium_memzero(pool.bytes.data() + pool.used, kNonceBytes);
  // After 32 nonces this reaches the pool's 768 bytes and the next call fetches again.
  pool.used += kNonceBytes;
}

// Lays out the marker at byte 0, the nonce at bytes 1 to 24 and the box from byte 25. A text of 4
// bytes becomes 25 + 16 + 4 = 45 bytes.
std::vector<std::uint8_t> seal(std::span<const std::uint8_t> plain, const FieldKey& key) {
  ensure_sodium();
  std::vector<std::uint8_t> out(kHeaderBytes + kMacBytes + plain.size());
  out[0] = kFormMarker;
  fresh_nonce(out.data() + 1);
  crypto_secretbox_easy(out.data() + kHeaderBytes, plain.data(), plain.size(), out.data() + 1,
                        key.data());
  return out;
}

std::optional<std::vector<std::uint8_t>> open_box(std::span<const std::uint8_t> box,
                                                  const unsigned char* nonce, const FieldKey& key) {
  // Without this check the subtraction below would wrap around. A box of exactly 16 bytes is valid
  // and holds an empty text.
  if (box.size() < kMacBytes) return std::nullopt;
  std::vector<std::uint8_t> plain(box.size() - kMacBytes);
  if (crypto_secretbox_open_easy(plain.data(), box.data(), box.size(), nonce, key.data()) != 0)
    return std::nullopt;
  return plain;
}

// The current form first, then the older one (the whole input is the box under an
// all-zero nonce).
std::optional<std::vector<std::uint8_t>> open_sealed(std::span<const std::uint8_t> data,
                                                     const FieldKey& key) {
  ensure_sodium();
  if (data.size() >= kHeaderBytes + kMacBytes && data[0] == kFormMarker) {
    // A failure here is not final: a box of the older form may begin with the marker's value by
    // chance, so the whole input is tried next.
    if (auto plain = open_box(data.subspan(kHeaderBytes), data.data() + 1, key)) return plain;
  }
  static constexpr std::array<unsigned char, kNonceBytes> zero_nonce{};
  return open_box(data, zero_nonce.data(), key);
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::optional<std::vector<std::uint8_t>> symmetric_crypt_with_identity(
    std::span<const std::uint8_t> data, bool encrypt, std::span<const std::uint8_t> identity) {
  const FieldKey key(identity);
  // Sealing uses the given identity alone; the fall-back below concerns opening.
  if (encrypt) return seal(data, key);
  if (auto plain = open_sealed(data, key)) return plain;
  // Sealed while the identity could not be had: the key then came from the public key.
  auto public_key = config::fallback_public_key();
  if (!public_key) return std::nullopt;
  // The identity may itself be the public key standing in; the same key would only fail a second
  // time.
  if (std::ranges::equal(*public_key, identity)) return std::nullopt;
  const FieldKey fallback(*public_key);
  return open_sealed(data, fallback);
}

std::optional<std::vector<std::uint8_t>> symmetric_crypt(std::span<const std::uint8_t> data,
                                                         bool encrypt) {
  const std::vector<std::uint8_t> identity = get_uuid();
  return symmetric_crypt_with_identity(data, encrypt, identity);
}

bool looks_encrypted(std::string_view text) {
  if (text.size() <= 2 || !text.starts_with("00")) return false;
  auto decoded = base64_decode(text.substr(2));
  // Both forms contain a 16-byte authenticator, so anything shorter cannot be a sealed value.
  return decoded && decoded->size() > 15;
}

std::string encrypt_str_or_original(std::string_view text, std::string_view version) {
  if (text.empty()) return {};
  // Comes before the version check, so a text that looks sealed is reported whatever version is
  // asked for.
  if (looks_encrypted(text)) {
    LOG_ERROR(kTarget, "Duplicate encryption!");
    return std::string(text);
  }
  if (version != "00") return std::string(text);
  auto sealed = symmetric_crypt(bytes_of(text), true);
  // Dereferenced without a check because the sealing branch always returns a value.
  return "00" + base64_encode(*sealed);
}

DecryptedField decrypt_str_or_original(std::string_view stored, std::string_view current_version) {
  if (stored.empty()) return {"", false, false};
  if (stored.size() > 2 && stored.starts_with("00")) {
    if (auto sealed = base64_decode(stored.substr(2))) {
      if (auto plain = symmetric_crypt(*sealed, false)) {
        std::string value =
            utf8_lossy({reinterpret_cast<const char*>(plain->data()), plain->size()});
        sodium_memzero(plain->data(), plain->size());
        return {std::move(value), true, current_version != "00"};
      }
    }
  }
  // A text that looks sealed but does not open is not marked for storing again, so the caller is
  // not told to seal over it as if it were plain. A plain "hunter2" is marked.
  return {std::string(stored), false, !looks_encrypted(stored)};
}

std::string encrypt_for_store(std::string_view plain, std::string_view stored) {
  const DecryptedField current = decrypt_str_or_original(stored, "00");
  // A plain value in the file can equal the new one too, but it was not decrypted, so it gets
  // sealed instead of being kept.
  if (current.decrypted && current.value == plain) return std::string(stored);
  return encrypt_str_or_original(plain, "00");
}

}  // namespace qmz_common
