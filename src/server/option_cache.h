// Two process-wide facilities of the user-interface layer: OPTION_CACHE, a copy of
// the effective options taken once, at the first look-up, and never refreshed (later
// changes are not seen through it); and EVENT_STREAMS, the named event streams of an
// embedding user interface (stream name -> its message port), to which events are
// posted through UI_POST_HOOK. Nothing in this tree registers a stream or a hook.
// Errors: none; a missing key reads as "", a missing stream drops the event.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "libs/qmz_common/src/helpers/guarded.h"

namespace libvantorel::server {

// The effective value of `key` as it was at the first look-up; "" when absent.
std::string get_cached_option(std::string_view key);
std::string get_cached_option_string(std::string key);
// Empties the cache: the next look-up takes a new copy. Nothing in the service calls
// it; a test program does, so each case starts as a fresh process would.
void forget_cached_options();

using UiPostHook = bool (*)(std::int64_t port, std::string message);

qmz_common::Guarded<std::unordered_map<std::string, std::int64_t>>& EVENT_STREAMS();
std::atomic<UiPostHook>& UI_POST_HOOK();

// None when no stream has that name (the event is dropped); otherwise whether the
// hook took it (false without a hook). The hook runs under the streams' read lock.
std::optional<bool> push_to_event_stream(std::string_view name, std::string event);

}  // namespace libvantorel::server
