#include "src/qmzs_http/http_client/http_client.h"

#include <gtest/gtest.h>

#include "src/qmzs_http/http_client/http_client_test_support.h"

namespace libvantorel::qmzs_http {
namespace {

using testing::HttpClientTest;
using testing::LoopbackServer;
using testing::Reply;
namespace tls = qmz_common::tls;

HttpOutcome get(const HttpClient& client, const std::string& url) {
  HttpRequest request;
  request.url = url;
  return client.send(request);
}

TEST_F(HttpClientTest, PlainRequestsIgnoreTheEnvironmentsProxies) {
  LoopbackServer server;
  server.set_handler([](const testing::ReceivedRequest& r) { return Reply{201, "got " + r.body}; });
  HttpRequest post;
  post.method = "POST";
  post.url = server.url("/api/x?q=1");
  post.headers = {{"X-Key", "v "}};
  post.body = std::string(3000, 'b');  // large enough for curl's 100-continue
  auto outcome = create_blocking_http_client(TlsType::Plain, false).send(post);
  ASSERT_TRUE(outcome) << outcome.error().detailed();
  EXPECT_EQ(outcome->status, 201);
  EXPECT_EQ(outcome->body, "got " + post.body);
  const auto seen = server.received().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/api/x?q=1");
  EXPECT_EQ(seen.header("X-Key"), "v ");
  EXPECT_EQ(seen.header("Expect"), "");
}

TEST_F(HttpClientTest, TlsBackEndsAgainstTheTestCasLeaves) {
  using F = testing::ServerCtx (HttpClientTest::*)();
  struct Row {
    const char* what;
    F make;
    const char* host;
    TlsType type;
    bool accept_invalid;
    bool ok;
  } rows[] = {
      {"san library", &HttpClientTest::san_ctx, "localhost", TlsType::LibraryTls, false, true},
      {"san library ip", &HttpClientTest::san_ctx, "127.0.0.1", TlsType::LibraryTls, false, true},
      {"san native", &HttpClientTest::san_ctx, "localhost", TlsType::NativeTls, false, true},
      {"san native ip", &HttpClientTest::san_ctx, "127.0.0.1", TlsType::NativeTls, false, true},
      // The common name alone names no host under the built-in library's rules.
      {"cn library", &HttpClientTest::cn_only_ctx, "localhost", TlsType::LibraryTls, false, false},
      {"cn native", &HttpClientTest::cn_only_ctx, "localhost", TlsType::NativeTls, false, true},
      {"cn library invalid", &HttpClientTest::cn_only_ctx, "localhost", TlsType::LibraryTls, true, true},
      {"self library", &HttpClientTest::self_signed_ctx, "localhost", TlsType::LibraryTls, false, false},
      {"self native", &HttpClientTest::self_signed_ctx, "127.0.0.1", TlsType::NativeTls, false, false},
      {"self library invalid", &HttpClientTest::self_signed_ctx, "localhost", TlsType::LibraryTls, true, true},
      {"self native invalid", &HttpClientTest::self_signed_ctx, "127.0.0.1", TlsType::NativeTls, true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto ctx = (this->*row.make)();
    LoopbackServer server(ctx.get());
    auto outcome = get(create_blocking_http_client(row.type, row.accept_invalid), server.url("/", row.host));
    EXPECT_EQ(outcome.has_value(), row.ok) << (outcome ? "" : outcome.error().detailed());
    if (!outcome) {
      EXPECT_TRUE(outcome.error().is_transport());
      EXPECT_TRUE(outcome.error().certificate_rejected) << outcome.error().detailed();
      EXPECT_TRUE(outcome.error().detailed().starts_with("transport error for https://" + std::string(row.host)));
    }
  }
}

// A leaf whose only names are DNS names and a common name equal to the address: the
// address is not named by a subjectAltName, so the library refuses it (the
// caller's own check would fall back to the common name).
TEST_F(HttpClientTest, AnIpLiteralNeedsAnIpSubjectAltNameUnderTheLibrary) {
  auto key = testing::tt::make_key();
  auto cert = testing::tt::make_cert({.common_name = "127.0.0.1"}, key.get(), ca_.get(), ca_key_.get());
  testing::ServerCtx ctx(testing::tt::server_ctx(cert.get(), key.get()));
  LoopbackServer server(ctx.get());
  auto library = get(create_blocking_http_client(TlsType::LibraryTls, false), server.url());
  ASSERT_FALSE(library);
  EXPECT_TRUE(library.error().certificate_rejected);
  EXPECT_TRUE(get(create_blocking_http_client(TlsType::NativeTls, false), server.url()));
}

TEST_F(HttpClientTest, OtherTransportFailuresAreNoCertificateRejection) {
  LoopbackServer closing(nullptr, LoopbackServer::Mode::CloseAtOnce);
  for (TlsType type : {TlsType::LibraryTls, TlsType::NativeTls}) {
    auto outcome = get(create_blocking_http_client(type, false), "https://127.0.0.1:" + std::to_string(closing.port()));
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().is_transport()) << outcome.error().detailed();
    EXPECT_FALSE(outcome.error().certificate_rejected);
  }
}

TEST_F(HttpClientTest, RedirectsAreFollowedAtMostTenTimes) {
  LoopbackServer server;
  server.set_handler([&](const testing::ReceivedRequest& r) {
    const int n = std::stoi(r.target.substr(1));
    if (n == 0) return Reply{200, "end"};
    return Reply{302, "", {"Location: /" + std::to_string(n - 1)}};
  });
  auto ten = get(create_blocking_http_client(TlsType::Plain, false), server.url("/10"));
  ASSERT_TRUE(ten) << ten.error().detailed();
  EXPECT_EQ(ten->body, "end");
  auto eleven = get(create_blocking_http_client(TlsType::Plain, false), server.url("/11"));
  ASSERT_FALSE(eleven);
  EXPECT_TRUE(eleven.error().detailed().starts_with("redirect error for http://127.0.0.1:")) << eleven.error().detailed();
}

TEST_F(HttpClientTest, AProxyThatCannotBeAppliedFailsEveryRequest) {
  LoopbackServer server;
  for (const char* proxy : {"ftp://127.0.0.1:21", "socks5://", "http://user:pw@[::1"}) {
    SCOPED_TRACE(proxy);
    set_proxy(proxy);
    sink_->clear();
    auto outcome = get(create_blocking_http_client(TlsType::Plain, false), server.url());
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().short_text.starts_with("Failed to configure proxy: ")) << outcome.error().short_text;
    EXPECT_FALSE(outcome.error().is_transport());
    EXPECT_EQ(sink_->count("INFO libvantorel::qmzs_http::http_client Failed to configure proxy: "), 1u);
    EXPECT_EQ(sink_->count("pw"), 0u);
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(HttpClientTest, ProxySettingsBecomeCurlProxies) {
  struct Row {
    qmz_common::config::Socks5Server setting;
    std::string url, user, password;
  } rows[] = {
      {{"127.0.0.1:1081", "", ""}, "socks5://127.0.0.1:1081", "", ""},
      {{"socks5://127.0.0.1", "u", "p"}, "socks5://127.0.0.1:1080", "u", "p"},
      {{"socks5://[::1]:9", "u", ""}, "socks5://[::1]:9", "", ""},
      {{"http://proxy.test:3128", "", ""}, "http://proxy.test:3128", "", ""},
      {{"HTTPS://proxy.test", "", ""}, "https://proxy.test:443", "", ""},
      {{"http://a:b@proxy.test", "", ""}, "http://proxy.test:80", "a", "b"},
      {{"http://a:b@proxy.test", "c", "d"}, "http://proxy.test:80", "c", "d"},
      {{"http://a@proxy.test", "", ""}, "http://proxy.test:80", "", ""},
      {{"http://a%40x:b%3Ac@proxy.test:8", "", ""}, "http://proxy.test:8", "a@x", "b:c"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.setting.proxy);
    auto proxy = curl_proxy_from_setting(row.setting);
    ASSERT_TRUE(proxy) << proxy.error().message();
    EXPECT_EQ(proxy->url, row.url);
    EXPECT_EQ(proxy->username, row.user);
    EXPECT_EQ(proxy->password, row.password);
  }
}

TEST_F(HttpClientTest, RefusedProxySettingsGiveTheProxyParsersTexts) {
  const std::pair<const char*, const char*> rows[] = {
      {"ftp://127.0.0.1:21", "The url is error: ftp"},
      {"socks5://", "The url parse error: empty host"},
  };
  for (const auto& [proxy, text] : rows) {
    auto refused = curl_proxy_from_setting({proxy, "", ""});
    ASSERT_FALSE(refused) << proxy;
    EXPECT_EQ(refused.error().message(), text);
  }
}

TEST_F(HttpClientTest, TlsCacheUrlIsTheHttpsProxyForPlainRequests) {
  const qmz_common::config::Socks5Server https{"https://proxy.test:8443", "", ""};
  const qmz_common::config::Socks5Server socks{"proxy.test:1080", "", ""};
  EXPECT_EQ(tls_cache_url("http://h/x", https), "https://proxy.test:8443");
  EXPECT_EQ(tls_cache_url("ws://h/x", https), "https://proxy.test:8443");
  EXPECT_EQ(tls_cache_url("HTTP://h/x", https), "HTTP://h/x");
  EXPECT_EQ(tls_cache_url("https://h/x", https), "https://h/x");
  EXPECT_EQ(tls_cache_url("http://h/x", socks), "http://h/x");
  EXPECT_EQ(tls_cache_url("http://h/x", std::nullopt), "http://h/x");
}

TEST_F(HttpClientTest, FallbackProbesUntilABackEndWorksAndRecordsIt) {
  auto ctx = cn_only_ctx();
  LoopbackServer server(ctx.get());
  const std::string url = server.url("/", "localhost");
  HttpClient client = connect_with_tls_fallback(url, url, TlsType::LibraryTls, false, false, false);
  EXPECT_EQ(client.settings().tls_type, TlsType::NativeTls);
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(tls::cached_tls_type(url), TlsType::NativeTls);
  EXPECT_EQ(sink_->count("Failed to connect to server " + url + " with LibraryTls: transport error for " + url), 1u);
  EXPECT_EQ(sink_->count("trying NativeTls"), 1u);
}

TEST_F(HttpClientTest, FallbackTurnsVerificationOffOnlyAfterARefusedCertificate) {
  allow_insecure_fallback();
  auto ctx = self_signed_ctx();
  LoopbackServer server(ctx.get());
  const std::string url = server.url();
  HttpClient client = connect_with_tls_fallback(url, url, TlsType::LibraryTls, false, std::nullopt, std::nullopt);
  EXPECT_EQ(client.settings().tls_type, TlsType::LibraryTls);
  EXPECT_TRUE(client.settings().accept_invalid_certs);
  EXPECT_EQ(tls::cached_accept_invalid_certs(url), true);

  // A peer that drops every connection: no certificate was refused, so an open flag
  // counts as false: one probe per back-end, verification on.
  LoopbackServer closing(nullptr, LoopbackServer::Mode::CloseAtOnce);
  const std::string dead = "https://127.0.0.1:" + std::to_string(closing.port()) + "/";
  HttpClient last = connect_with_tls_fallback(dead, dead, TlsType::LibraryTls, false, std::nullopt, std::nullopt);
  EXPECT_EQ(closing.connections(), 2);
  EXPECT_EQ(last.settings().tls_type, TlsType::NativeTls);
  EXPECT_FALSE(last.settings().accept_invalid_certs);
  EXPECT_EQ(tls::cached_tls_type(dead), std::nullopt);
}

TEST_F(HttpClientTest, StrictClientTakesHttpsOnly) {
  auto http = create_strict_https_client("http://user:pw@127.0.0.1/");
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().message(), "Strict HTTP client requires HTTPS: http://user:pw@127.0.0.1/");
  EXPECT_FALSE(create_strict_https_client("not a url"));

  auto ctx = san_ctx();
  LoopbackServer server(ctx.get());
  server.set_handler([&](const testing::ReceivedRequest& r) {
    if (r.target == "/to-http") return Reply{302, "", {"Location: http://127.0.0.1:1/"}};
    return Reply{200, "ok"};
  });
  const std::string url = "HTTPS://127.0.0.1:" + std::to_string(server.port()) + "/";
  auto strict = create_strict_https_client(url);
  ASSERT_TRUE(strict);
  EXPECT_EQ(server.connections(), 1);
  auto ok = get(*strict, url);
  ASSERT_TRUE(ok) << ok.error().detailed();
  auto redirected = get(*strict, server.url("/to-http"));
  ASSERT_FALSE(redirected);
  EXPECT_TRUE(redirected.error().detailed().starts_with("redirect error")) << redirected.error().detailed();
}

TEST_F(HttpClientTest, StrictClientUsesOnlyAVerifyingCacheEntry) {
  allow_insecure_fallback();
  auto ctx = cn_only_ctx();
  LoopbackServer server(ctx.get());
  const std::string url = server.url("/", "localhost");
  tls::record_tls_choice(url, TlsType::NativeTls, false);
  auto cached = create_strict_https_client(url);
  ASSERT_TRUE(cached);
  EXPECT_EQ(server.connections(), 0);
  EXPECT_EQ(cached->settings().tls_type, TlsType::NativeTls);

  tls::record_tls_choice(url, TlsType::LibraryTls, true);
  auto probed = create_strict_https_client(url);
  ASSERT_TRUE(probed);
  EXPECT_EQ(server.connections(), 2);  // library refused, system service accepted
  EXPECT_EQ(probed->settings().tls_type, TlsType::NativeTls);
  EXPECT_FALSE(probed->settings().accept_invalid_certs);
}

TEST(HttpStatusText, HasTheStandardPhrase) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(503), "503 Service Unavailable");
  EXPECT_EQ(http_status_text(599), "599");
}

}  // namespace
}  // namespace libvantorel::qmzs_http
