#include "src/common/nat_probe.h"

#include <array>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "libs/qmz_common/src/config/config2.h"
#include "libs/qmz_common/src/config/options.h"
#include "libs/qmz_common/src/config/rendezvous.h"
#include "libs/qmz_common/src/config/socks.h"
#include "libs/qmz_common/src/log/log.h"
#include "libs/qmz_common/src/log/outside_text.h"
#include "libs/qmz_common/src/socket_client/address.h"
#include "libs/qmz_common/src/socket_client/connect.h"
#include "src/common/ipv6_probe.h"
#include "src/ipc/session_requests.h"

namespace libvantorel::common {

namespace rz = qmz_common::rendezvous;
using qmz_common::Result;
using qmz_common::Task;

namespace {

constexpr const char* kTarget = "libvantorel::common";

void store_nat_type(rz::NatType type) { (void)qmz_common::config::set_nat_type(static_cast<std::int32_t>(type)); }

}  // namespace

std::atomic<bool>& NAT_TEST_RUNNING() {
  static auto& running = *new std::atomic<bool>(false);
  return running;
}

void restart_nat_test_if_changed(bool prev_direct) {
  if (qmz_common::config::direct_udp_allowed() == prev_direct) return;
  std::thread([] { ipv6_probe_blocking(); }).detach();
  std::thread(nat_test_thread).detach();
}

std::chrono::seconds next_nat_test_wait(std::chrono::seconds previous) noexcept {
  const auto next = previous * 2 + std::chrono::seconds(1);
  return next < kNatTestMaxWait ? next : kNatTestMaxWait;
}

std::string format_millis(std::chrono::nanoseconds elapsed) {
  return fmt::format("{:.3f}ms", static_cast<double>(elapsed.count()) / 1e6);
}

void nat_test_thread() {
  if (NAT_TEST_RUNNING().exchange(true)) return;
  struct ClearRunning {
    ~ClearRunning() { NAT_TEST_RUNNING().store(false); }
  } clear_running;

  (void)qmz_common::block_on(ipc::refresh_socks_over_ipc());
  if (qmz_common::config::get_socks()) return store_nat_type(rz::NatType::SYMMETRIC);
  if (qmz_common::config::get_option("allow-websocket") == "Y")
    return store_nat_type(rz::NatType::SYMMETRIC);

  std::chrono::seconds wait{0};
  for (;;) {
    const auto measured = qmz_common::block_on(test_nat_type());
    if (!measured) LOG_ERROR(kTarget, "test nat: {}", measured.error().message());
    if (measured && *measured) return;
    if (qmz_common::config::get_nat_type() != 0) return;
    wait = next_nat_test_wait(wait);
    std::this_thread::sleep_for(wait);  // continues after an interruption
  }
}

Task<Result<bool>> test_nat_type() {
  LOG_INFO(kTarget, "Testing nat ...");
  const auto start = qmz_common::SteadyClock::now();
  const std::string server = qmz_common::config::get_rendezvous_server();
  const std::array<std::string, 2> servers{server, qmz_common::offset_port(server, -1)};
  rz::RendezvousEnvelope request;
  request.member.emplace<rz::RendezvousEnvelope::kNatProbeRequest>().serial =
      qmz_common::config::get_serial();

  std::array<std::int32_t, 2> ports{0, 0};
  std::optional<qmz_common::TcpEndpoint> first_local;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    auto stream = co_await qmz_common::connect_direct_or_proxied(servers[i], first_local, kNatConnectTimeoutMs);
    if (!stream) co_return std::unexpected(stream.error());
    if (i == 0) {
      first_local = qmz_common::local_addr(*stream);
      (void)qmz_common::config::set_option("local-ip-addr", first_local->address().to_string());
    }
    auto sent = co_await qmz_common::send_message(*stream, request);
    if (!sent) co_return std::unexpected(sent.error());
    auto reply = co_await read_rendezvous_reply(*stream);
    if (!reply) break;  // the stream closes here; the second server is not asked
    if (const auto* answer = std::get_if<rz::RendezvousEnvelope::kNatProbeResponse>(&*reply)) {
      LOG_DEBUG(kTarget, "Got nat response from {}: port={}", qmz_common::log::escaped(servers[i]),
                answer->port);
      ports[i] = answer->port;
    }
  }

  if (ports[0] <= 0 || ports[1] <= 0) co_return false;
  const auto type = ports[0] == ports[1] ? rz::NatType::ASYMMETRIC : rz::NatType::SYMMETRIC;
  store_nat_type(type);
  LOG_INFO(kTarget, "Tested nat type: {} in {}", rz::nat_type_name(type),
           format_millis(qmz_common::SteadyClock::now() - start));
  co_return true;
}

Task<std::optional<rz::RendezvousEnvelope::Member>> read_rendezvous_reply(qmz_common::TransportStream& stream,
                                                                           std::optional<std::uint64_t> timeout_ms) {
  const std::uint64_t ms = timeout_ms.value_or(kNatReplyTimeoutMs);
  for (int frame = 0; frame < 2; ++frame) {
    auto next = co_await qmz_common::next_message_timeout(stream, ms);
    if (!next || !*next) co_return std::nullopt;
    auto envelope = rz::parse_rendezvous_message((**next).span());
    if (!envelope) co_return std::nullopt;
    if (rz::member_if<rz::RendezvousEnvelope::kKeyExchangeMessage>(*envelope)) continue;
    co_return std::move(envelope->member);
  }
  co_return std::nullopt;
}

}  // namespace libvantorel::common
