/*
 * Rewrites a "host:port" target into a WebSocket URL, or hands it back unchanged when the rule
 * does not apply. The target is split first, its port is compared with the current rendezvous
 * port, and IP addresses then leave by an early return. Only host names go on to the path, the
 * optional port and the scheme. Apart from the warning throttle nothing is kept between calls, so
 * changed options act on the next call.
 */
#include "libs/qmz_common/src/socket_client/websocket_url.h"

#include <array>
#include <chrono>
#include <optional>

#include "libs/qmz_common/src/config/options.h"
#include "libs/qmz_common/src/config/rendezvous.h"
#include "libs/qmz_common/src/log/log_throttle.h"
#include "libs/qmz_common/src/socket_client/address.h"

namespace qmz_common {

namespace {

constexpr const char* kLog = "qmz_common::websocket";

// One throttle serves all calls, whatever the host. It is never destroyed, so logging late in
// program exit cannot reach a dead object.
LogThrottle& PORT_WARNING() {
  static auto& t = *new LogThrottle(std::chrono::seconds(60));
  return t;
}

// Folds only A to Z, by adding 32 ('A' is 65, 'a' is 97), so the result does not depend on the
// locale.
bool ascii_equal_ignore_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string host_of_server(const std::string& server) {
  auto s = split_host_port(server);
  return s ? s->first : server;
}

// "+"? digits, 1 to 65535.
std::optional<std::uint16_t> websocket_port(std::string_view text) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // The limit is checked after every digit, so the largest value formed here is 65535 * 10 + 9 =
    // 655359, far from overflowing 32 bits.
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  if (v == 0) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

bool is_server_host(std::string_view host) {
  // The override's read lock is held across the next two reads, as everywhere else
  // that reads the three together.
  const auto servers = config::RENDEZVOUS_SERVER_OVERRIDE().read([](const std::string& over) {
    std::string custom = config::get_option("custom-rendezvous-server");
    std::string fallback = config::RENDEZVOUS_SERVER_FALLBACK().get();
    // The texts are copied out, so the comparisons below run after the lock is released.
    return std::array<std::string, 3>{over, std::move(custom), std::move(fallback)};
  });
  for (const auto& s : servers)
    if (ascii_equal_ignore_case(host, host_of_server(s))) return true;
  return ascii_equal_ignore_case(host, host_of_server(config::get_option("relay-server")));
}

}  // namespace

std::string websocket_url_for(std::string_view target) {
  if (config::get_option("allow-websocket") != "Y") return std::string(target);
  if (target.empty()) return {};
  if (target.starts_with("ws://") || target.starts_with("wss://")) return std::string(target);
  const auto split = split_host_port(target);
  if (!split) return std::string(target);
  const auto& [host, port] = *split;

  const auto server = split_host_port(config::get_rendezvous_server());
  const std::int32_t m = server ? server->second : config::RENDEZVOUS_PORT;
  // Adds as unsigned because a split port may be as high as 2147483647, and signed overflow is
  // undefined behaviour.
  auto add = [](std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
  };
  // With a rendezvous port of 21116, both 21116 (plus 2) and 21115 (plus 3) lead to 21118, while
  // 21117 leads to 21119.
  const bool below = port == add(m, -1);
  const std::int32_t ws_port = add(port, below ? 3 : 2);

  // The whole target is matched, port included. Returning here means "api-server" and
  // "websocket-port" have no effect on IP targets, which get "ws" in every case.
  if (matches_ipv4_address_pattern(target) || matches_ipv6_address_pattern(target))
    return "ws://" + host + ":" + std::to_string(ws_port);

  const char* path = port == m || below ? "/ws/id" : "/ws/relay";
  std::string suffix;
  const std::string configured = config::get_option("websocket-port");
  if (!configured.empty() && is_server_host(host)) {
    if (auto p = websocket_port(configured)) {
      suffix = ":" + std::to_string(*p);
    } else {
      LOG_THROTTLED(PORT_WARNING(), log::Level::Warn, kLog, "Ignoring invalid {}: {}",
                    "websocket-port", configured);
    }
  }
  const std::string api = config::get_option("api-server");
  const char* scheme = api.starts_with("https") ? "wss" : "ws";
  return std::string(scheme) + "://" + host + suffix + path;
}

}  // namespace qmz_common
