/*
 * Holds the process's one current implementation behind a mutex and builds implementations from a
 * table of constructors. The first call that needs the slot creates it from the cached option.
 * Switching, turning off and running a callback then all take the same lock, so they cannot
 * overlap.
 */
#include "src/privacy_mode/privacy_mode.h"

#include <mutex>

#include "src/privacy_mode/mac_privacy_mode.h"
#include "src/server/option_cache.h"

namespace libvantorel::privacy_mode {

namespace {

struct CurrentPrivacyMode {
  std::mutex lock;
  std::unique_ptr<PrivacyModeImpl> impl;
};

// The registry never changes once built, so reading it needs no lock.
std::unique_ptr<PrivacyModeImpl> construct(std::string_view key) {
  const auto& registry = PRIVACY_MODE_REGISTRY();
  const auto it = registry.find(key);
  return it == registry.end() ? nullptr : it->second(key);
}

CurrentPrivacyMode* init_current_privacy_mode() {
  std::string key = server::get_cached_option_string("privacy-mode-impl-key");
  // Falling back before construct keeps the slot from starting empty because of an unregistered
  // key.
  if (!PRIVACY_MODE_REGISTRY().contains(key)) key = DEFAULT_PRIVACY_MODE_IMPL_KEY;
  auto* current = new CurrentPrivacyMode();
  current->impl = construct(key);
  return current;
}

CurrentPrivacyMode& CURRENT_PRIVACY_MODE() {
  // Built once, even with several threads calling, and never freed, so no destructor calls the
  // platform during process exit.
  static auto& current = *init_current_privacy_mode();
  return current;
}

}  // namespace

const std::unordered_map<std::string_view, PrivacyModeConstructor>& PRIVACY_MODE_REGISTRY() {
  // The keys are views, so an added key must outlive the map, as a string literal does.
  static const auto& registry = *new std::unordered_map<std::string_view, PrivacyModeConstructor>{
      {"privacy_mode_impl_macos", new_mac_privacy_mode}};
  return registry;
}

std::optional<std::string> find_privacy_mode_impl_key(
    const std::unordered_map<std::string, std::string>& options) {
  const auto it = options.find("privacy-mode-impl-key");
  if (it == options.end()) return std::nullopt;
  return it->second;
}

void switch_privacy_mode_impl(std::string_view key) {
  auto& current = CURRENT_PRIVACY_MODE();
  std::lock_guard lock(current.lock);
  // Keeps the present object and its owner, since replacing it would turn privacy mode off.
  if (current.impl && current.impl->impl_key() == key) return;
  // An unregistered key gives null and leaves the current one in place.
  if (auto replacement = construct(key)) current.impl = std::move(replacement);
}

std::optional<Result<>> turn_off_current_privacy_mode(std::int32_t conn_id,
                                                      std::optional<PrivacyModeState> state) {
  auto& current = CURRENT_PRIVACY_MODE();
  std::lock_guard lock(current.lock);
  if (!current.impl) return std::nullopt;
  return current.impl->turn_off_privacy_mode(conn_id, std::move(state));
}

void with_current_privacy_mode(const std::function<void(PrivacyModeImpl*)>& f) {
  auto& current = CURRENT_PRIVACY_MODE();
  std::lock_guard lock(current.lock);
  // The mutex is not recursive, so f must not call back into the functions here that lock it. The
  // pointer is protected only until f returns and must not be kept.
  f(current.impl.get());
}

}  // namespace libvantorel::privacy_mode
