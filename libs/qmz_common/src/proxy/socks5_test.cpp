#include "libs/qmz_common/src/proxy/socks5.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>

#include "libs/qmz_common/src/proxy/proxy_test_support.h"

namespace qmz_common {
namespace {

using testing::tcp;
using testing::with_peer;
using Bytes_ = std::vector<std::uint8_t>;

// A scripted SOCKS5 server: for each step, the bytes it expects and the bytes it sends.
struct Step {
  Bytes_ expect;
  Bytes_ reply;
};

struct Outcome {
  std::vector<Bytes_> received;
  std::string result;  // "ok:" + first tunnel bytes, or the error text
};

Outcome run(std::vector<Step> steps, TunnelTarget target, std::optional<ProxyAuth> auth) {
  Outcome out;
  out.result = with_peer<std::string>(
      [&](tcp::socket s) -> Task<void> {
        for (const auto& step : steps) {
          Bytes_ got(step.expect.size());
          auto [ec, n] = co_await asio::async_read(s, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
          got.resize(n);
          out.received.push_back(got);
          if (ec) co_return;
          co_await asio::async_write(s, asio::buffer(step.reply), asio::as_tuple(asio::use_awaitable));
        }
      },
      [&](std::unique_ptr<ByteStream> stream) -> Task<std::string> {
        auto t = co_await socks5_connect(std::move(stream), target, auth);
        if (!t) co_return t.error().message();
        std::uint8_t buf[16];
        auto n = co_await (*t)->read_some(buf, {});
        co_return "ok:" + std::string(reinterpret_cast<char*>(buf), n ? *n : 0);
      });
  return out;
}

const TunnelTarget kName{std::pair{std::string("srv1"), std::uint16_t{21116}}};
const Bytes_ kNameRequest{5, 1, 0, 3, 4, 's', 'r', 'v', '1', 0x52, 0x7c};
const Bytes_ kSuccess{5, 0, 0, 1, 127, 0, 0, 1, 0x10, 0x00, 'T', 'U', 'N'};

TEST(Socks5, WithoutCredentialsANameTargetGoesAsAName) {
  auto o = run({{{5, 1, 0}, {5, 0}}, {kNameRequest, kSuccess}}, kName, std::nullopt);
  EXPECT_EQ(o.result, "ok:TUN");
  ASSERT_EQ(o.received.size(), 2u);
  EXPECT_EQ(o.received[0], (Bytes_{5, 1, 0}));
  EXPECT_EQ(o.received[1], kNameRequest);
}

TEST(Socks5, CredentialsOfferBothMethodsAndLogIn) {
  auto o = run({{{5, 2, 0, 2}, {5, 2}},
                {{1, 3, 'a', ' ', 'b', 1, 'p'}, {1, 0}},
                {kNameRequest, kSuccess}},
               kName, ProxyAuth{"a b", "p"});
  EXPECT_EQ(o.result, "ok:TUN");
  ASSERT_EQ(o.received.size(), 3u);
  EXPECT_EQ(o.received[1], (Bytes_{1, 3, 'a', ' ', 'b', 1, 'p'}));
  // A proxy that needs no login may still choose 00.
  auto none = run({{{5, 2, 0, 2}, {5, 0}}, {kNameRequest, kSuccess}}, kName, ProxyAuth{"u", "p"});
  EXPECT_EQ(none.result, "ok:TUN");
}

TEST(Socks5, AddressTargetsAndReplies) {
  const TunnelTarget v4{TcpEndpoint(asio::ip::make_address("192.0.2.10"), 80)};
  const TunnelTarget v6{TcpEndpoint(asio::ip::make_address("2001:db8::1"), 80)};
  auto a = run({{{5, 1, 0}, {5, 0}}, {{5, 1, 0, 1, 192, 0, 2, 10, 0, 80}, kSuccess}}, v4, std::nullopt);
  EXPECT_EQ(a.result, "ok:TUN");
  Bytes_ v6_request{5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80};
  Bytes_ name_bound{5, 0, 0, 3, 2, 'h', 'i', 0, 1, 'X'};
  auto b = run({{{5, 1, 0}, {5, 0}}, {v6_request, name_bound}}, v6, std::nullopt);
  EXPECT_EQ(b.result, "ok:X");

  struct Case {
    std::vector<Step> steps;
    std::optional<ProxyAuth> auth;
    const char* want;
  };
  const Case cases[] = {
      {{{{5, 1, 0}, {5, 0xFF}}}, std::nullopt,
       "SOCKS5 server accepts none of the offered authentication methods"},
      {{{{5, 2, 0, 2}, {5, 2}}, {{1, 1, 'u', 1, 'p'}, {1, 1}}}, ProxyAuth{"u", "p"},
       "SOCKS5 authentication failed"},
      // The login reply is of the sub-negotiation's version 1, whatever its status.
      {{{{5, 2, 0, 2}, {5, 2}}, {{1, 1, 'u', 1, 'p'}, {5, 0}}}, ProxyAuth{"u", "p"},
       "SOCKS5 server replied to the login with a wrong version"},
      {{{{5, 1, 0}, {5, 0}}, {kNameRequest, {5, 5, 0, 1, 0, 0, 0, 0, 0, 0}}}, std::nullopt,
       "SOCKS5 connect failed: connection refused"},
      {{{{5, 1, 0}, {5, 0}}, {kNameRequest, {5, 1, 0, 1, 0, 0, 0, 0, 0, 0}}}, std::nullopt,
       "SOCKS5 connect failed: general SOCKS server failure"},
      {{{{5, 1, 0}, {5, 2}}}, std::nullopt,
       "SOCKS5 server chose an authentication method that was not offered"},
      {{{{5, 1, 0}, {4, 0}}}, std::nullopt, "SOCKS5 server replied with a wrong version"},
      {{{{5, 1, 0}, {5}}}, std::nullopt, "early eof"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.steps, kName, c.auth).result, c.want) << c.want;
  EXPECT_EQ(run({}, kName, ProxyAuth{std::string(256, 'u'), "p"}).result,
            "SOCKS5 user name or password longer than 255 bytes");
}

}  // namespace
}  // namespace qmz_common
