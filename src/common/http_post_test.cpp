#include "src/common/http_post.h"

#include <gtest/gtest.h>

#include "src/qmzs_http/http_client/http_client_test_support.h"

namespace libvantorel::common {
namespace {

using qmzs_http::TlsType;
using qmzs_http::testing::HttpClientTest;
using qmzs_http::testing::LoopbackServer;
using qmzs_http::testing::Reply;
namespace tls = qmz_common::tls;

class PostJsonTest : public HttpClientTest {
 public:
  // A self-signed leaf behind a TLS 1.2 server that signs with ECDSA and SHA-224
  // only: not among the schemes the built-in library offers when it accepts invalid
  // certificates, so that attempt fails its handshake; the system service then
  // refuses the certificate, and only the last attempt of the four gets through.
  qmzs_http::testing::ServerCtx sha224_self_signed_ctx() {
    auto ctx = self_signed_ctx();
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set1_sigalgs_list(ctx.get(), "ECDSA+SHA224");
    return ctx;
  }

 protected:
  // As the API requests call it: the cached choice of the URL.
  qmz_common::Result<qmzs_http::HttpResponse> post(const std::string& url, std::string header = "") {
    const auto type = tls::cached_tls_type(url);
    const auto accept = tls::cached_accept_invalid_certs(url);
    return qmz_common::block_on(post_json_with_tls_retry(url, R"({"a":1})", std::move(header), url, type, accept, accept));
  }
};

TEST_F(PostJsonTest, PostsTheBodyWithItsHeaders) {
  LoopbackServer server;
  server.set_handler([](const auto&) { return Reply{500, "broken"}; });
  struct Row {
    const char* header;
    const char* name;
    const char* value;
  } rows[] = {{"X-Key: v ", "X-Key", "v "}, {"A: b: c", "A", ""}, {"no separator", "no separator", ""}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.header);
    auto reply = post(server.url("/api/x"), row.header);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, 500);  // a status is no failure: no retry
    EXPECT_EQ(reply->body, "broken");
    const auto seen = server.received().back();
    EXPECT_EQ(seen.body, R"({"a":1})");
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
    EXPECT_EQ(seen.header(row.name), row.value);
  }
  EXPECT_EQ(server.connections(), 3);
  EXPECT_EQ(tls::cached_tls_type(server.url()), TlsType::Plain);
}

TEST_F(PostJsonTest, PlainFailureIsSentOnce) {
  LoopbackServer closing(nullptr, LoopbackServer::Mode::CloseAtOnce);
  auto reply = post("http://user:secret@127.0.0.1:" + std::to_string(closing.port()) + "/api/x?token=t");
  ASSERT_FALSE(reply);
  EXPECT_EQ(closing.connections(), 1);
  EXPECT_TRUE(reply.error().message().starts_with("transport error for http://127.0.0.1:" +
                                                  std::to_string(closing.port()) + "/api/x: "))
      << reply.error().message();
  EXPECT_EQ(sink_->count("secret"), 0u);
}

// Connections counted at the server, by the cache state of the table.
TEST_F(PostJsonTest, AttemptsFollowTheCacheState) {
  struct Row {
    const char* what;
    bool insecure_option;
    qmzs_http::testing::ServerCtx (PostJsonTest::*make)();
    bool closing;  // the peer drops every connection: no certificate was refused
    int connections;
    bool ok;
    std::optional<TlsType> recorded_type;
    std::optional<bool> recorded_accept;
  } rows[] = {
      {"option off, refused", false, &PostJsonTest::self_signed_ctx, false, 2, false, std::nullopt, std::nullopt},
      {"option on, refused", true, &PostJsonTest::self_signed_ctx, false, 2, true, TlsType::LibraryTls, true},
      {"option on, all four", true, &PostJsonTest::sha224_self_signed_ctx, false, 4, true, TlsType::NativeTls, true},
      {"option on, library names refused", true, &PostJsonTest::cn_only_ctx, false, 2, true, TlsType::LibraryTls,
       true},
      {"option on, dropped", true, nullptr, true, 2, false, std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    tls::reset_tls_caches();
    put(qmz_common::config::OVERWRITE_SETTINGS, "allow-insecure-tls-fallback", row.insecure_option ? "Y" : "N");
    qmzs_http::testing::ServerCtx ctx = row.make ? (this->*row.make)() : qmzs_http::testing::ServerCtx();
    LoopbackServer server(ctx.get(), row.closing ? LoopbackServer::Mode::CloseAtOnce : LoopbackServer::Mode::Serve);
    const std::string url = "https://localhost:" + std::to_string(server.port()) + "/api/x";
    auto reply = post(url);
    EXPECT_EQ(reply.has_value(), row.ok) << (reply ? "" : reply.error().message());
    EXPECT_EQ(server.connections(), row.connections);
    put(qmz_common::config::OVERWRITE_SETTINGS, "allow-insecure-tls-fallback", "Y");
    EXPECT_EQ(tls::cached_tls_type(url), row.recorded_type);
    EXPECT_EQ(tls::cached_accept_invalid_certs(url), row.recorded_accept);
  }
}

TEST_F(PostJsonTest, CachedSettingOnlyIsTried) {
  auto ctx = self_signed_ctx();
  LoopbackServer server(ctx.get());
  const std::string url = server.url("/api/x");
  tls::record_tls_choice(url, TlsType::NativeTls, false);
  allow_insecure_fallback();
  auto reply = post(url);
  ASSERT_FALSE(reply);
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(sink_->count("HTTP request failed"), 0u);
}

TEST_F(PostJsonTest, ARedirectTargetsRefusedCertificateNeverSettlesTheFirstHost) {
  allow_insecure_fallback();
  auto target_ctx = self_signed_ctx();
  LoopbackServer target(target_ctx.get());
  auto ctx = san_ctx();
  LoopbackServer server(ctx.get());
  server.set_handler([&](const auto&) { return Reply{307, "", {"Location: " + target.url("/api/x")}}; });
  auto reply = post(server.url("/api/x"));
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().message().starts_with("redirect error for " + server.url("/api/x"))) << reply.error().message();
  // No fall-back: the first host's choice is not the target's to make.
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(target.requests(), 0);
  EXPECT_EQ(tls::cached_accept_invalid_certs(server.url()), std::nullopt);
  EXPECT_EQ(tls::cached_tls_type(server.url()), std::nullopt);
}

TEST_F(PostJsonTest, HeartbeatWarningsAreThrottled) {
  allow_insecure_fallback();

  LoopbackServer closing(nullptr, LoopbackServer::Mode::CloseAtOnce);
  const std::string url = "https://127.0.0.1:" + std::to_string(closing.port()) + "/api/heartbeat";
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(post(url));
  EXPECT_EQ(closing.connections(), 6);
  EXPECT_EQ(sink_->count("HTTP request failed: transport error for " + url), 1u);
  EXPECT_EQ(sink_->count(", try again with the system TLS service"), 1u);
}

}  // namespace
}  // namespace libvantorel::common
