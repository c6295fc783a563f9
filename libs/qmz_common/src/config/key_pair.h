// The device's Ed25519 key pair: fetched from KEY_PAIR_CACHE, else from the Config
// file (read afresh, never the in-memory record, so that it works while CONFIG is
// being loaded or its lock is held), else generated. A generated pair is written into
// CONFIG by a short-lived detached thread, which stores it only while CONFIG still
// has no usable pair; KEY_PAIR_CACHE is never held while waiting for CONFIG.
// A pair counts only when the secret half is 64 bytes, the public half 32 bytes and
// they belong together; any other pair counts as absent.
// Needs: the Config file (config.h), libsodium. Errors: none (a thread that cannot be
// started is fatal for the process).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "libs/qmz_common/src/helpers/guarded.h"

namespace qmz_common::config {

struct KeyPair {
  std::vector<std::uint8_t> secret_key;  // 64 bytes: seed, then public key
  std::vector<std::uint8_t> public_key;  // 32 bytes
  friend bool operator==(const KeyPair&, const KeyPair&) = default;
};

bool is_usable_key_pair(const KeyPair& pair);

// A mutex (used only through write()) holding nothing or a copy of the pair.
Guarded<std::optional<KeyPair>>& KEY_PAIR_CACHE();

KeyPair get_key_pair();
// Body of the store thread: puts the pair into CONFIG and saves, unless CONFIG got a
// usable pair meanwhile (then the cache drops this one if it still holds it).
void store_key_pair_thread(KeyPair pair);

// The public key that the field cipher falls back to: from the cache, else from the
// Config file (filling the cache); nothing without a usable stored pair. Never
// generates a pair.
std::optional<std::vector<std::uint8_t>> fallback_public_key();

}  // namespace qmz_common::config
