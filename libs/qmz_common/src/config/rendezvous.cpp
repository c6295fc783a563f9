/*
 * Picks the rendezvous server from several sources in a fixed order and keeps the latency table
 * that feeds one of them. Each latency report goes into the table, the fastest positive entry is
 * looked up, and Config2 is changed and saved if that entry is not yet the chosen server. Later
 * lookups then read the choice back from Config2. The table lock is taken in short separate
 * scopes, so that it is not held when Config2's lock is requested.
 */
#include "libs/qmz_common/src/config/rendezvous.h"

#include <algorithm>
#include <optional>

#include "build_settings.h"
#include "libs/qmz_common/src/config/config2.h"
#include "libs/qmz_common/src/config/options.h"
#include "libs/qmz_common/src/log/log.h"
#include "libs/qmz_common/src/log/outside_text.h"

namespace qmz_common::config {

namespace {

constexpr std::string_view kTarget = "qmz_common::config";

// Server texts come from options: quoted and escaped so that the listing stays one line.
std::string table_text(const std::unordered_map<std::string, std::int64_t>& table) {
  std::string out = "{";
  bool first = true;
  for (const auto& [server, latency] : table) {
    if (!first) out += ", ";
    first = false;
    out += log::quoted(server) + ": " + std::to_string(latency);
  }
  return out + "}";
}

}  // namespace

RendezvousLatencies& RENDEZVOUS_LATENCIES() {
  // Allocated once and never freed, so the table stays valid for code that still runs during
  // static destruction at exit.
  static auto& v = *new RendezvousLatencies();
  return v;
}

std::vector<std::string> get_rendezvous_servers() {
  if (std::string custom = get_option("custom-rendezvous-server"); !custom.empty())
    return {std::move(custom)};
  const std::int32_t serial = CONFIG2().read([](const Config2& c) { return c.serial; });
  if (serial > 3) {
    const std::string list = get_option("rendezvous-servers");
    std::vector<std::string> servers;
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = list.find(',', start);
      // With no further comma, npos as the length takes the rest of the text. Parts are not
      // trimmed: "a.example, b.example" gives "a.example" and " b.example".
      std::string part = list.substr(start, comma == std::string::npos ? comma : comma - start);
      if (part.find('.') != std::string::npos) servers.push_back(std::move(part));
      // Checked after the part is handled, so the last part, or a list without commas, is still
      // taken.
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    // A list in which no part has a dot, such as "nodot,,x", falls through to the built-in host,
    // so the result has at least one entry.
    if (!servers.empty()) return servers;
  }
  return {build_settings::kPublicRendezvousHost};
}

Guarded<std::string>& RENDEZVOUS_SERVER_OVERRIDE() {
  static auto& text = *new Guarded<std::string>();
  return text;
}

Guarded<std::string>& RENDEZVOUS_SERVER_FALLBACK() {
  static auto& text = *new Guarded<std::string>();
  return text;
}

std::string get_rendezvous_server() {
  std::string server = RENDEZVOUS_SERVER_OVERRIDE().get();
  if (server.empty()) server = get_option("custom-rendezvous-server");
  if (server.empty()) server = RENDEZVOUS_SERVER_FALLBACK().get();
  if (server.empty()) server = CONFIG2().read([](const Config2& c) { return c.rendezvous_server; });
  // front() needs a non-empty list, which get_rendezvous_servers provides through its built-in
  // host.
  if (server.empty()) server = get_rendezvous_servers().front();
  // Any colon counts as a port being present, so "fe80::1" is returned unchanged while
  // "rs.example" becomes "rs.example:21116".
  if (server.find(':') == std::string::npos) server += ":" + std::to_string(RENDEZVOUS_PORT);
  return server;
}

void reset_rendezvous_latencies() {
  auto& l = RENDEZVOUS_LATENCIES();
  std::lock_guard guard(l.lock);
  l.table = {};
}

Result<> update_rendezvous_latency(std::string server, std::int64_t latency) {
  auto& l = RENDEZVOUS_LATENCIES();
  {
    std::lock_guard guard(l.lock);
    l.table.insert_or_assign(std::move(server), latency);
  }
  // Stays empty when no entry is above 0; then the earlier choice is left alone.
  std::optional<std::string> best;
  {
    std::lock_guard guard(l.lock);
    std::int64_t best_latency = 0;
    for (const auto& [s, v] : l.table) {
      // The `!best` test lets the first positive entry in, since `best_latency` means nothing
      // before that. With a at 5000, b at -1 and c at 3000, c wins.
      if (v > 0 && (!best || v < best_latency)) {
        best = s;
        best_latency = v;
      }
    }
  }
  if (!best) return {};
  return change_config2([&](Config2& c) noexcept {
    // Returning false marks the record as unchanged, so repeated reports of the same winner cause
    // no save.
    if (c.rendezvous_server == *best) return false;
    // Logged before the save is tried, so this line also appears when the save then fails.
    LOG_DEBUG(kTarget, "Update rendezvous_server in config to {}", log::escaped(*best));
    {
      // std::mutex is not recursive: this would deadlock if the scopes above had not released the
      // lock. The listing may already include results that arrived after the winner was picked.
      std::lock_guard guard(l.lock);
      LOG_DEBUG(kTarget, "{}", table_text(l.table));
    }
    // Moved out last, because the comparison and the log line above still need the text.
    c.rendezvous_server = std::move(*best);
    return true;
  });
}

std::int64_t max_rendezvous_latency() {
  auto& l = RENDEZVOUS_LATENCIES();
  std::lock_guard guard(l.lock);
  // max_element on an empty table would return end(), which must not be dereferenced. If every
  // attempt failed, the result is -1, not 0.
  if (l.table.empty()) return 0;
  return std::max_element(l.table.begin(), l.table.end(), [](const auto& a, const auto& b) {
           return a.second < b.second;
         })->second;
}

}  // namespace qmz_common::config
