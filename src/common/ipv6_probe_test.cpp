#include "src/common/ipv6_probe.h"

#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include "libs/qmz_common/src/log/capture_sink.h"
#include "src/common/stun_test_support.h"

namespace libvantorel::common {
namespace {

namespace asio = boost::asio;
using testing::address_attribute;
using testing::Blob;
using testing::error_attribute;
using testing::FakeStunServer;
using testing::stun_response;
using namespace std::chrono_literals;

FakeStunServer::Script answering(UdpEndpoint mapped, std::chrono::milliseconds delay = 0ms) {
  return [=](const FakeStunServer::Request& r, std::size_t) -> std::optional<Blob> {
    std::this_thread::sleep_for(delay);
    return stun_response(r.bytes, 0x0101, {address_attribute(r.bytes, mapped, true)});
  };
}

std::optional<Blob> silent(const FakeStunServer::Request&, std::size_t) { return std::nullopt; }

void forget_probes() {
  auto& state = IPV6_PROBE_STATE();
  std::lock_guard lock(state.lock);
  state.last_probe.reset();
  state.public_ipv6.reset();
}

const UdpEndpoint kMapped(asio::ip::make_address_v6("2001:db8::1"), 4321);

TEST(Ipv6Probe, GlobalUnicastIsTwoThousandSlashThree) {
  for (const char* a : {"2001:db8::5", "2000::", "3fff:ffff::1"})
    EXPECT_TRUE(is_global_unicast_v6(asio::ip::make_address(a))) << a;
  for (const char* a : {"fe80::1", "fd00::1", "::1", "::", "4000::1", "1fff::1", "ff02::1", "192.0.2.1"})
    EXPECT_FALSE(is_global_unicast_v6(asio::ip::make_address(a))) << a;
}

TEST(Ipv6Probe, BuiltInTargetsAreTheStunEntriesWithoutTheirScheme) {
  const auto targets = default_ipv6_probe_targets();
  ASSERT_EQ(targets.stun_servers.size(), 4u);
  const char* ports[] = {":3478", ":19302", ":3478", ":443"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(targets.stun_servers[i].ends_with(ports[i])) << targets.stun_servers[i];
    EXPECT_FALSE(targets.stun_servers[i].starts_with("stun:")) << targets.stun_servers[i];
  }
  EXPECT_TRUE(targets.resolver.starts_with("[")) << targets.resolver;
  EXPECT_TRUE(targets.resolver.ends_with("]:53")) << targets.resolver;
}

TEST(Ipv6Probe, TheFirstAnswerIsStoredAtOnceAndTheSilentAreDropped) {
  forget_probes();
  qmz_common::log::CaptureLog log("debug");
  FakeStunServer quiet(silent);
  FakeStunServer late(answering(kMapped, 200ms));
  const auto start = std::chrono::steady_clock::now();
  qmz_common::block_on(stun_ipv6_fanout({quiet.text(), late.text(), quiet.text()}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_EQ(public_ipv6(), UdpEndpoint(kMapped.address(), 0));
  EXPECT_EQ(log.sink->matching("Found public IPv6 address via STUN server " + late.text() + ": [2001:db8::1]:0").size(),
            1u);
}

TEST(Ipv6Probe, AllQueriesFailing) {
  forget_probes();
  qmz_common::log::CaptureLog log("debug");
  FakeStunServer refusing([](const FakeStunServer::Request& r, std::size_t) -> std::optional<Blob> {
    return stun_response(r.bytes, 0x0111, {error_attribute(400, "Bad Request")});
  });
  FakeStunServer v4([](const FakeStunServer::Request& r, std::size_t) -> std::optional<Blob> {
    std::this_thread::sleep_for(100ms);  // fails last
    return stun_response(r.bytes, 0x0101,
                         {address_attribute(r.bytes, UdpEndpoint(asio::ip::make_address_v4("192.0.2.7"), 7), true)});
  });
  qmz_common::block_on(stun_ipv6_fanout({"127.0.0.1:9", refusing.text(), v4.text()}));
  EXPECT_FALSE(public_ipv6());
  EXPECT_EQ(log.sink->matching("ERROR libvantorel::common Failed to get public IPv6 address: "
                               "STUN server returned non-IPv6 address: 192.0.2.7:7")
                .size(),
            1u)
      << fmt::format("{}", fmt::join(log.sink->lines(), "\n"));
}

TEST(Ipv6Probe, OneQueryFailsAlone) {
  forget_probes();
  FakeStunServer ok(answering(kMapped));
  asio::io_context runtime(1);  // the controls hold sockets of this runtime
  StunQueryControl control;
  EXPECT_EQ(qmz_common::block_on(runtime, stun_ipv6_query("127.0.0.1:9", control)).error().message(),
            "Failed to resolve STUN ipv6 server address: 127.0.0.1:9");
  StunQueryControl second;
  EXPECT_EQ(qmz_common::block_on(runtime, stun_ipv6_query(ok.text(), second)), kMapped);
}

TEST(Ipv6Probe, LoopbackAndMappedIpv4AnswersAreNeverKept) {
  const struct {
    const char* address;
    const char* error;
  } rows[] = {
      {"::1", "STUN server returned the loopback address: [::1]:7"},
      {"::ffff:192.0.2.7", "STUN server returned non-IPv6 address: 192.0.2.7:7"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.address);
    forget_probes();
    FakeStunServer server(answering(UdpEndpoint(asio::ip::make_address_v6(row.address), 7)));
    asio::io_context runtime(1);
    StunQueryControl control;
    const auto answer = qmz_common::block_on(runtime, stun_ipv6_query(server.text(), control));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message(), row.error);
    qmz_common::block_on(stun_ipv6_fanout({server.text()}));
    EXPECT_FALSE(public_ipv6());
  }
}

TEST(Ipv6Probe, ProbesBeginAtMostOncePerMinute) {
  forget_probes();
  qmz_common::log::CaptureLog log("debug");
  FakeStunServer server(answering(kMapped));
  const Ipv6ProbeTargets targets{{server.text()}, "[::1]:53"};
  ipv6_probe_blocking(targets);
  ipv6_probe_blocking(targets);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(public_ipv6(), UdpEndpoint(kMapped.address(), 0));
  // ::1 is no public address: only the STUN answer was stored.
  EXPECT_TRUE(log.sink->matching("Found public IPv6 address locally").empty());
}

TEST(Ipv6Probe, ALocalProbeFailureStillAsksTheServers) {
  forget_probes();
  qmz_common::log::CaptureLog log("debug");
  FakeStunServer server(answering(kMapped));
  ipv6_probe_blocking({{server.text()}, "192.0.2.1:53"});
  EXPECT_EQ(log.sink->matching("WARN libvantorel::common Failed to bind IPv6 socket: ").size(), 1u);
  EXPECT_EQ(public_ipv6(), UdpEndpoint(kMapped.address(), 0));
}

}  // namespace
}  // namespace libvantorel::common
