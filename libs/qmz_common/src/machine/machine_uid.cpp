/*
 * Obtains the platform's identity with a burst of retries on first use, then with a single request
 * per call until one succeeds. The first value obtained is kept in a shared cell and answers the
 * later calls. Until then callers get the device's public key, which is never put in that cell, so
 * a late success can still fill it.
 */
#include "libs/qmz_common/src/machine/machine_uid.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "libs/port/machine/machine.h"
#include "libs/port/process/process.h"
#include "libs/port/users/users.h"
#include "libs/qmz_common/src/config/key_pair.h"
#include "libs/qmz_common/src/helpers/utf8.h"
#include "libs/qmz_common/src/log/log.h"

namespace qmz_common {

namespace {

constexpr const char* kTarget = "qmz_common";
constexpr int kMaxFailureLines = 30;

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// The first writer wins; a later value is dropped.
std::vector<std::uint8_t> keep_first(std::vector<std::uint8_t> uid) {
  return MACHINE_UID().write([&](std::optional<std::vector<std::uint8_t>>& cell) noexcept {
    if (!cell) cell = std::move(uid);
    // The cell's content and not the argument: a caller that comes second gets the value already
    // kept.
    return *cell;
  });
}

std::string effective_user_name() {
  auto name = port::user_name_of(port::effective_uid());
  if (!name) return "Unknown";
  while (!name->empty() && name->back() == '\0') name->pop_back();
  return is_valid_utf8(*name) ? *name : "Unknown";
}

}  // namespace

Guarded<std::optional<std::vector<std::uint8_t>>>& MACHINE_UID() {
  return detail::machine_uid_state().uid;
}

void init_machine_uid() {
  // The pause follows the last try too, so a failing run sleeps 16 x 50 = 800 ms, or 400 ms with 8
  // tries.
  const int tries = effective_user_name() == "root" ? 16 : 8;
  for (int attempt = 0; attempt < tries; ++attempt) {
    auto uuid = port::platform_uuid();
    if (uuid) {
      keep_first(bytes_of(*uuid));
      return;
    }
    LOG_ERROR(kTarget, "Failed to get machine uid in macOS retry #{}: {}", attempt,
              uuid.error().message());
    // sleep_for resumes after an interrupting signal.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::vector<std::uint8_t> get_uuid() {
  // Concurrent first callers block here until the tries are over. A run without success counts as
  // done as well, so the long wait is not repeated.
  std::call_once(detail::machine_uid_state().first_acquisition, init_machine_uid);
  if (auto uid = MACHINE_UID().get()) return *uid;
  auto uuid = port::platform_uuid();
  if (uuid) return keep_first(bytes_of(*uuid));
  auto& failures = detail::machine_uid_state().failure_lines;
  int seen = failures.load();
  // Claims one of the 30 log lines. A failed exchange reloads the counter, which therefore stops
  // at 30 however many threads fail at once.
  while (seen < kMaxFailureLines && !failures.compare_exchange_weak(seen, seen + 1)) {
  }
  if (seen < kMaxFailureLines)
    LOG_ERROR(kTarget, "Failed to get machine uid: {}", uuid.error().message());
  return config::get_key_pair().public_key;
}

}  // namespace qmz_common
