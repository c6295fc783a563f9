/*
 * Serves option values from one lazily taken copy, and separately forwards events to a named
 * stream's port through a hook. Both keep their state in process-wide objects that are created on
 * first use and not destroyed, so late callers during exit still find them.
 */
#include "src/server/option_cache.h"

#include <mutex>

#include "libs/qmz_common/src/config/options.h"

namespace libvantorel::server {

namespace {

struct OptionCache {
  std::mutex lock;
  std::optional<qmz_common::config::OptionMap> options;  // none until the first look-up
};

OptionCache& OPTION_CACHE() {
  static auto& cache = *new OptionCache();
  return cache;
}

}  // namespace

// Built by the first caller, under the lock; others wait for that build.
std::string get_cached_option(std::string_view key) {
  auto& cache = OPTION_CACHE();
  std::lock_guard lock(cache.lock);
  if (!cache.options) cache.options = qmz_common::config::get_options();
  const auto it = cache.options->find(std::string(key));
  return it == cache.options->end() ? std::string() : it->second;
}

void forget_cached_options() {
  auto& cache = OPTION_CACHE();
  // Strings handed out earlier are copies and stay valid after the reset.
  std::lock_guard lock(cache.lock);
  cache.options.reset();
}

std::string get_cached_option_string(std::string key) { return get_cached_option(key); }

qmz_common::Guarded<std::unordered_map<std::string, std::int64_t>>& EVENT_STREAMS() {
  static auto& streams = *new qmz_common::Guarded<std::unordered_map<std::string, std::int64_t>>();
  return streams;
}

std::atomic<UiPostHook>& UI_POST_HOOK() {
  static auto& hook = *new std::atomic<UiPostHook>(nullptr);
  return hook;
}

std::optional<bool> push_to_event_stream(std::string_view name, std::string event) {
  // The callback is noexcept, so a hook that throws ends the process.
  return EVENT_STREAMS().read([&](const auto& streams) noexcept -> std::optional<bool> {
    const auto it = streams.find(std::string(name));
    if (it == streams.end()) return std::nullopt;
    const UiPostHook hook = UI_POST_HOOK().load(std::memory_order_acquire);
    // Without a hook the right side is not evaluated, and the event is neither moved nor sent.
    return hook != nullptr && hook(it->second, std::move(event));
  });
}

}  // namespace libvantorel::server
