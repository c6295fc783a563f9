/*
 * Supplies the device's Ed25519 signing key pair from a process-wide cache, then from the Config
 * file, and generates one when neither has it. A generated pair is handed out at once and saved by
 * a separate thread. If the Config record has gained another usable pair by then, that one wins
 * and the cache is emptied, so the next get_key_pair reads the file again. Secret key copies that
 * are no longer needed are overwritten before they are released.
 */
#include "libs/qmz_common/src/config/key_pair.h"

#include <array>
#include <thread>

#include <sodium.h>

#include "libs/qmz_common/src/config/config.h"
#include "libs/qmz_common/src/helpers/sodium.h"
#include "libs/qmz_common/src/log/log.h"
#include "libs/qmz_common/src/log/outside_text.h"

namespace qmz_common::config {

namespace {

constexpr const char* kTarget = "qmz_common::config";

// sodium_memzero is used because a compiler may drop an ordinary fill of memory that is about to
// be freed.
void wipe(std::vector<std::uint8_t>& bytes) noexcept {
  sodium_memzero(bytes.data(), bytes.size());
}

// The Config file's pair when it is usable; `id` gets the file's id field.
std::optional<KeyPair> stored_pair(std::string* id = nullptr) noexcept {
  Config file = load_config();
  if (id) *id = file.id;
  std::optional<KeyPair> pair;
  if (is_usable_key_pair(file.key_pair)) pair = file.key_pair;
  // The returned pair is a separate copy, so wiping the loaded record does not touch it.
  wipe(file.key_pair.secret_key);
  return pair;
}

KeyPair generate_key_pair() {
  ensure_sodium();
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  crypto_sign_keypair(public_key.data(), secret.data());
  KeyPair pair{{secret.begin(), secret.end()}, {public_key.begin(), public_key.end()}};
  sodium_memzero(secret.data(), secret.size());
  return pair;
}

}  // namespace

bool is_usable_key_pair(const KeyPair& pair) {
  // The lengths must be checked first, because the seed call below reads its seed straight from
  // the start of secret_key.
  if (pair.secret_key.size() != crypto_sign_SECRETKEYBYTES ||
      pair.public_key.size() != crypto_sign_PUBLICKEYBYTES)
    return false;
  ensure_sodium();
  // The pair that the seed gives must be this one.
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  // A libsodium secret key is 64 bytes long and starts with its 32-byte seed. Deriving the pair
  // again therefore exposes a public key that belongs to another secret, or a damaged second half.
  crypto_sign_seed_keypair(public_key.data(), secret.data(), pair.secret_key.data());
  const bool same = sodium_memcmp(secret.data(), pair.secret_key.data(), secret.size()) == 0 &&
                    sodium_memcmp(public_key.data(), pair.public_key.data(), public_key.size()) == 0;
  sodium_memzero(secret.data(), secret.size());
  return same;
}

Guarded<std::optional<KeyPair>>& KEY_PAIR_CACHE() {
  static auto& cache = *new Guarded<std::optional<KeyPair>>();
  return cache;
}

// Lookup, generation and caching happen in one write on the cache, so two first callers cannot end
// up with different pairs.
KeyPair get_key_pair() {
  return KEY_PAIR_CACHE().write([](std::optional<KeyPair>& cache) noexcept {
    if (cache) return *cache;
    std::string id;
    if (auto pair = stored_pair(&id)) {
      cache = pair;
      return *pair;
    }
    LOG_INFO(kTarget, "Generated new keypair for id: {}", log::escaped(id));
    KeyPair pair = generate_key_pair();
    // Saving has its own thread because it may write to the cache too, which is still held here.
    // Its cache check can run only after the new pair has been cached below.
    std::thread(store_key_pair_thread, pair).detach();  // failing to start is fatal
    cache = pair;
    return pair;
  });
}

void store_key_pair_thread(KeyPair pair) {
  bool stays = true;
  // A failed save leaves CONFIG without the pair; the cache keeps handing it out.
  (void)change_config([&](Config& config) noexcept {
    // A usable pair in the record is left alone and false reports no change; only a missing or
    // unusable one is replaced.
    if (is_usable_key_pair(config.key_pair)) {
      stays = config.key_pair == pair;
      return false;
    }
    config.key_pair = pair;
    return true;
  });
  if (!stays) {
    // Configuration sync installed another pair meanwhile: it stays, and this one
    // must not be handed out any more.
    KEY_PAIR_CACHE().write([&](std::optional<KeyPair>& cache) noexcept {
      // The cache may have moved on since this thread started, so it is emptied only if it still
      // holds the pair that lost.
      if (cache && *cache == pair) {
        cache.reset();
        LOG_INFO(kTarget, "key pair cache invalidated");
      }
    });
  }
  wipe(pair.secret_key);
}

// Does not generate a pair: with nothing cached and no usable pair in the file the result is
// empty. A pair found in the file is cached for get_key_pair as well.
std::optional<std::vector<std::uint8_t>> fallback_public_key() {
  return KEY_PAIR_CACHE().write(
      [](std::optional<KeyPair>& cache) noexcept -> std::optional<std::vector<std::uint8_t>> {
        if (!cache) cache = stored_pair();
        if (!cache) return std::nullopt;
        return cache->public_key;
      });
}

}  // namespace qmz_common::config
