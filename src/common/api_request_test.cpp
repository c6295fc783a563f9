#include "src/common/api_request.h"

#include <gtest/gtest.h>

#include "src/qmzs_http/http_client/http_client_test_support.h"
#include "src/server/option_cache.h"

namespace libvantorel::common {
namespace {

using qmz_common::config::OVERWRITE_SETTINGS;
using qmzs_http::testing::HttpClientTest;
using qmzs_http::testing::LoopbackServer;
using qmzs_http::testing::Reply;

// The rendezvous server is a loopback port that refuses: no test leaves the machine.
class ApiRequestTest : public HttpClientTest {
 protected:
  void SetUp() override {
    HttpClientTest::SetUp();
    LoopbackServer closed;
    refused_ = "127.0.0.1:" + std::to_string(closed.port());
    put(OVERWRITE_SETTINGS, "custom-rendezvous-server", refused_);
    server::forget_cached_options();
  }
  void TearDown() override {
    server::forget_cached_options();
    HttpClientTest::TearDown();
  }
  std::string refused_;
};

// The option cache is taken at the first request: the API server is the loopback server.
TEST_F(ApiRequestTest, FallbackOnlyForFailuresAnd5xxOnTheApiHost) {
  LoopbackServer server;
  server.set_handler([](const qmzs_http::testing::ReceivedRequest& r) {
    return r.target.starts_with("/api/missing") ? Reply{404, "nope"} : Reply{502, "bad gateway"};
  });
  const std::string port = std::to_string(server.port());
  put(OVERWRITE_SETTINGS, "api-server", "http://127.0.0.1:" + port);
  auto post = [](std::string url) { return qmz_common::block_on(post_api_request(std::move(url), "{}", "")); };
  constexpr const char* kFallback = "trying TCP proxy fallback";

  auto missing = post("http://127.0.0.1:" + port + "/api/missing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "nope");
  EXPECT_EQ(sink_->count(kFallback), 0u);

  auto bad = post("http://user:pw@127.0.0.1:" + port + "/api/switch-grant?token=t");
  ASSERT_TRUE(bad);
  EXPECT_EQ(*bad, "bad gateway");
  EXPECT_EQ(sink_->count("WARN libvantorel::common HTTP POST to http://127.0.0.1:" + port +
                         "/api/switch-grant failed or 5xx (result: Ok(502)), trying TCP proxy fallback"),
            1u);
  EXPECT_EQ(sink_->count("WARN libvantorel::common TCP proxy fallback also failed: "), 1u);
  EXPECT_EQ(sink_->count("DEBUG libvantorel::common Sending POST /api/switch-grant via TCP proxy to " + refused_), 1u);

  sink_->clear();
  auto other_host = post("http://localhost:" + port + "/api/switch-grant");
  ASSERT_TRUE(other_host);
  EXPECT_EQ(*other_host, "bad gateway");
  EXPECT_EQ(sink_->count(kFallback), 0u);

  LoopbackServer closing(nullptr, LoopbackServer::Mode::CloseAtOnce);
  const std::string dead = "http://u:secret@127.0.0.1:" + std::to_string(closing.port()) + "/api/x?k=secret";
  auto failed = post(dead);
  ASSERT_FALSE(failed);
  EXPECT_EQ(sink_->count("(result: Err(\"transport error for http://127.0.0.1:" + std::to_string(closing.port()) +
                         "/api/x: "),
            1u);
  EXPECT_EQ(sink_->count("secret"), 0u);

  sink_->clear();
  put(OVERWRITE_SETTINGS, "allow-websocket", "Y");
  auto websocket = post("http://127.0.0.1:" + port + "/api/switch-grant");
  ASSERT_TRUE(websocket);
  EXPECT_EQ(sink_->count(kFallback), 0u);
  EXPECT_EQ(server.requests(), 4);
}

TEST_F(ApiRequestTest, RawTcpModeSendsNothingDirectly) {
  LoopbackServer server;
  put(OVERWRITE_SETTINGS, "api-server", "http://127.0.0.1:" + std::to_string(server.port()));
  put(qmz_common::config::BUILTIN_SETTINGS, "use-raw-tcp-for-api", "Y");
  auto reply = qmz_common::block_on(post_api_request(server.url("/api/x"), "{}", ""));
  EXPECT_FALSE(reply);
  EXPECT_EQ(server.connections(), 0);
  EXPECT_EQ(sink_->count("fallback"), 0u);
}

TEST(ProxyRequestHeaders, ContentTypeFirstUnlessTheHeaderNamesIt) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const std::pair<const char*, Pairs> rows[] = {
      {"", {{"Content-Type", "application/json"}}},
      {"X-Key: v", {{"Content-Type", "application/json"}, {"X-Key", "v"}}},
      {"cOnTeNt-TyPe: text/plain", {{"cOnTeNt-TyPe", "text/plain"}}},
      {"A: b: c", {{"Content-Type", "application/json"}}},
      {"no separator", {{"Content-Type", "application/json"}}},
  };
  for (const auto& [header, expected] : rows) {
    SCOPED_TRACE(header);
    Pairs got;
    for (const auto& pair : proxy_request_headers(header)) got.emplace_back(pair.name, pair.value);
    EXPECT_EQ(got, expected);
  }
}

TEST(RendezvousAddress, PortAddedWhereNoneIsNamed) {
  const std::pair<const char*, const char*> rows[] = {
      {"host", "host:21116"},          {"host:5", "host:5"},
      {"fe80::1", "[fe80::1]:21116"},  {"[fe80::1]:9", "[fe80::1]:9"},
      {"1:2:3:4:5:6:7:8", "[1:2:3:4:5:6:7:8]:21116"},
      {"cafe:8080", "cafe:8080"},      {"", ":21116"},
  };
  for (const auto& [server, expected] : rows) EXPECT_EQ(rendezvous_addr_with_port(server, 21116), expected) << server;
}

TEST_F(ApiRequestTest, ExchangeRefusesAnUnparsableUrlBeforeConnecting) {
  qmz_common::rendezvous::HttpProxyRequest request;
  request.method = "POST";
  request.url = "not a url";
  auto response = qmz_common::block_on(tcp_proxy_exchange(std::move(request), false));
  ASSERT_FALSE(response);
  EXPECT_EQ(sink_->count("via TCP proxy"), 0u);
}

}  // namespace
}  // namespace libvantorel::common
