#include "src/common/ipv6_probe.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>

#include "build_settings.h"
#include "libs/port/socket/socket.h"
#include "libs/qmz_common/src/log/log.h"
#include "libs/qmz_common/src/tcp/tcp.h"

namespace libvantorel::common {

namespace asio = boost::asio;
using qmz_common::Error;
using qmz_common::fail;
using qmz_common::Result;
using qmz_common::Task;

namespace {

constexpr const char* kTarget = "libvantorel::common";

std::string endpoint_text(const UdpEndpoint& e) {
  return qmz_common::endpoint_text(qmz_common::TcpEndpoint(e.address(), e.port()));
}

UdpEndpoint with_port_zero(UdpEndpoint e) {
  e.port(0);
  return e;
}

void store_public_ipv6(const UdpEndpoint& address) {
  auto& state = IPV6_PROBE_STATE();
  std::lock_guard lock(state.lock);
  state.public_ipv6 = address;
}

// The source address the system picks for datagrams to `resolver`; nothing is sent.
Result<UdpEndpoint> local_source_towards(const std::string& resolver) {
  const auto target = qmz_common::parse_socket_addr(resolver);
  if (!target || !target->address().is_v6())
    return fail(qmz_common::ErrorKind::InvalidInput, "invalid resolver address " + resolver);
  auto fd = port::udp_socket(AF_INET6);
  if (!fd) return std::unexpected(fd.error());
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
    return std::unexpected(Error::last_os_error());
  if (::connect(fd->get(), target->data(), static_cast<socklen_t>(target->size())) != 0)
    return std::unexpected(Error::last_os_error());
  UdpEndpoint local;
  socklen_t len = static_cast<socklen_t>(local.capacity());
  if (::getsockname(fd->get(), local.data(), &len) != 0) return std::unexpected(Error::last_os_error());
  local.resize(len);
  return local;
}

Result<asio::ip::udp::socket> bound_udp_v6(const asio::any_io_executor& executor) {
  auto fd = port::udp_socket(AF_INET6);
  if (!fd) return std::unexpected(fd.error());
  const UdpEndpoint any(asio::ip::address_v6::any(), 0);
  if (::bind(fd->get(), any.data(), static_cast<socklen_t>(any.size())) != 0)
    return std::unexpected(Error::last_os_error());
  asio::ip::udp::socket socket(executor);
  boost::system::error_code ec;
  socket.assign(asio::ip::udp::v6(), fd->get(), ec);
  if (ec) return std::unexpected(qmz_common::error_from(ec));
  fd->release();
  return socket;
}

}  // namespace

Ipv6ProbeState& IPV6_PROBE_STATE() {
  static auto& state = *new Ipv6ProbeState();
  return state;
}

Ipv6ProbeTargets default_ipv6_probe_targets() {
  Ipv6ProbeTargets targets;
  constexpr std::string_view prefix = "stun:";
  for (std::string_view url : build_settings::kStunServers)
    if (url.starts_with(prefix)) targets.stun_servers.emplace_back(url.substr(prefix.size()));
  targets.resolver = build_settings::kIpv6ResolverTarget;
  return targets;
}

std::optional<UdpEndpoint> public_ipv6() {
  auto& state = IPV6_PROBE_STATE();
  std::lock_guard lock(state.lock);
  return state.public_ipv6;
}

bool is_global_unicast_v6(const asio::ip::address& address) noexcept {
  return address.is_v6() && (address.to_v6().to_bytes()[0] & 0xE0) == 0x20;
}

void ipv6_probe_blocking() { ipv6_probe_blocking(default_ipv6_probe_targets()); }

void ipv6_probe_blocking(const Ipv6ProbeTargets& targets) { qmz_common::block_on(ipv6_probe(targets)); }

Task<void> ipv6_probe(Ipv6ProbeTargets targets) {
  auto started = co_await probe_local_ipv6(std::move(targets));
  if (started) co_await started->join();
}

Task<std::optional<qmz_common::JoinHandle>> probe_local_ipv6(Ipv6ProbeTargets targets) {
  {
    auto& state = IPV6_PROBE_STATE();
    std::lock_guard lock(state.lock);
    const auto now = std::chrono::steady_clock::now();
    if (state.last_probe && now - *state.last_probe < kIpv6ProbeSpacing) co_return std::nullopt;
    state.last_probe = now;
  }
  auto local = local_source_towards(targets.resolver);
  if (!local) {
    LOG_WARN(kTarget, "Failed to bind IPv6 socket: {}", local.error().message());
  } else if (is_global_unicast_v6(local->address())) {
    const auto address = with_port_zero(*local);
    store_public_ipv6(address);
    LOG_DEBUG(kTarget, "Found public IPv6 address locally: {}", endpoint_text(address));
  }
  auto executor = co_await asio::this_coro::executor;
  co_return qmz_common::spawn_joinable(executor, stun_ipv6_fanout(std::move(targets.stun_servers)));
}

void StunQueryControl::drop() {
  dropped = true;
  if (socket) {
    boost::system::error_code ignored;
    socket->close(ignored);
  }
  cancel.emit(asio::cancellation_type::terminal);
}

Task<Result<UdpEndpoint>> stun_ipv6_query(std::string server, StunQueryControl& control) {
  if (control.dropped) co_return fail("STUN query dropped");
  auto executor = co_await asio::this_coro::executor;
  auto socket = bound_udp_v6(executor);
  if (!socket) co_return std::unexpected(socket.error());
  control.socket.emplace(std::move(*socket));
  auto resolved = co_await qmz_common::resolve_target(server);
  if (control.dropped) co_return fail("STUN query dropped");
  std::optional<UdpEndpoint> target;
  if (resolved)
    for (const auto& e : *resolved)
      if (e.address().is_v6()) {
        target = UdpEndpoint(e.address(), e.port());
        break;
      }
  if (!target) co_return fail("Failed to resolve STUN ipv6 server address: " + server);
  auto mapped = co_await stun_binding(*control.socket, *target);
  if (!mapped) co_return std::unexpected(mapped.error());
  const auto& address = mapped->address();
  // An IPv4 address in IPv6 form is still an IPv4 answer, and the loopback address is
  // never this machine's public one.
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    co_return fail("STUN server returned non-IPv6 address: " +
                   endpoint_text(UdpEndpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()),
                                             mapped->port())));
  if (!address.is_v6())
    co_return fail("STUN server returned non-IPv6 address: " + endpoint_text(*mapped));
  if (address.is_loopback())
    co_return fail("STUN server returned the loopback address: " + endpoint_text(*mapped));
  co_return *mapped;
}

Task<void> stun_ipv6_fanout(std::vector<std::string> servers) {
  auto executor = co_await asio::this_coro::executor;
  struct Outcome {
    explicit Outcome(const asio::any_io_executor& e) : wake(e) {}
    asio::steady_timer wake;
    std::size_t running = 0;
    std::size_t failed = 0;
    std::optional<std::pair<std::string, UdpEndpoint>> winner;
    Error last_error{"no STUN server to ask"};
  } out(executor);
  // Each query's closer; the queries are all ended before this frame goes.
  std::vector<StunQueryControl> controls(servers.size());
  for (std::size_t i = 0; i < servers.size(); ++i) {
    ++out.running;
    asio::co_spawn(executor, qmz_common::detail::as_optional(stun_ipv6_query(servers[i], controls[i])),
                   asio::bind_cancellation_slot(controls[i].cancel.slot(), [&out, &servers, i](
                       std::exception_ptr thrown, std::optional<Result<UdpEndpoint>> r) {
                     --out.running;
                     if (!thrown && r && *r) {
                       if (!out.winner) out.winner.emplace(servers[i], **r);
                     } else {
                       ++out.failed;
                       out.last_error = !thrown && r ? r->error() : Error("STUN query ended abnormally");
                     }
                     out.wake.cancel();
                   }));
  }

  const auto deadline = qmz_common::deadline_after_ms(kStunFanoutDeadlineMs);
  while (!out.winner && out.failed < servers.size() && qmz_common::SteadyClock::now() < deadline) {
    out.wake.expires_at(deadline);
    co_await out.wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (out.winner) {
    const auto address = with_port_zero(out.winner->second);
    store_public_ipv6(address);
    LOG_DEBUG(kTarget, "Found public IPv6 address via STUN server {}: {}", out.winner->first,
              endpoint_text(address));
  } else if (out.failed == servers.size()) {
    LOG_ERROR(kTarget, "Failed to get public IPv6 address: {}", out.last_error.message());
  } else {
    LOG_WARN(kTarget, "No STUN server answered for IPv6 within {}ms", kStunFanoutDeadlineMs);
  }

  for (auto& control : controls) control.drop();
  while (out.running > 0) {
    out.wake.expires_at(qmz_common::SteadyClock::time_point::max());
    co_await out.wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace libvantorel::common
