#include "src/qmzs_http/http_client/http_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <chrono>

#include <boost/asio/detached.hpp>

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

// Each request both ways: on the calling thread and on a runtime.
std::array<HttpOutcome, 2> both_ways(const HttpClient& client, const HttpRequest& request) {
  return {client.send(request), qmz_common::block_on(client.send_async(request))};
}

HttpRequest request_of(std::string method, std::string url, std::string body = "") {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.body = std::move(body);
  return request;
}

TEST_F(HttpClientTest, RepliesReadWholeAreCapped) {
  LoopbackServer server;
  server.set_handler([](const testing::ReceivedRequest& r) {
    return Reply{200, std::string(std::stoul(r.target.substr(1)), 'x')};
  });
  const auto client = create_http_client(TlsType::Plain, false);
  for (const std::size_t size : {kMaxReplyBody, kMaxReplyBody + 1, std::size_t{8} << 20}) {
    SCOPED_TRACE(size);
    for (auto& outcome : both_ways(client, request_of("GET", server.url("/" + std::to_string(size))))) {
      if (size <= kMaxReplyBody) {
        ASSERT_TRUE(outcome) << outcome.error().detailed();
        EXPECT_EQ(outcome->body.size(), size);
        continue;
      }
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().kind, HttpErrorKind::Body);
      EXPECT_EQ(outcome.error().short_text, "the response body is larger than 1048576 bytes");
    }
  }
}

TEST_F(HttpClientTest, OversizedResponseHeadersAreReportedAsTooLarge) {
  LoopbackServer server;
  server.set_handler([](const testing::ReceivedRequest& r) {
    if (r.target == "/one-line") return Reply{200, "ok", {"X-Big: " + std::string(10 << 20, 'a')}};
    return Reply{200, "ok", std::vector<std::string>(400, "X-Many: " + std::string(1000, 'b'))};
  });
  for (const char* path : {"/one-line", "/many-lines"}) {
    SCOPED_TRACE(path);
    for (auto& outcome : both_ways(create_http_client(TlsType::Plain, false), request_of("GET", server.url(path)))) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().short_text, "the response header is larger than 262144 bytes");
      EXPECT_FALSE(outcome.error().is_transport());
    }
  }
}

TEST_F(HttpClientTest, RedirectsNeverLeadFromHttpsToHttp) {
  LoopbackServer plain;
  auto ctx = san_ctx();
  LoopbackServer secure(ctx.get());
  secure.set_handler([&](const testing::ReceivedRequest& r) {
    if (r.target == "/end") return Reply{200, "secure " + r.method};
    return Reply{std::stoi(r.target.substr(1)), "", {"Location: " + plain.url("/end")}};
  });
  plain.set_handler([&](const testing::ReceivedRequest& r) {
    if (r.target == "/up") return Reply{302, "", {"Location: " + secure.url("/end")}};
    return Reply{200, "plain"};
  });
  const auto client = create_http_client(TlsType::LibraryTls, false);
  for (const char* code : {"301", "302", "303", "307", "308"}) {
    SCOPED_TRACE(code);
    for (auto& outcome : both_ways(client, request_of("POST", secure.url(std::string("/") + code), "signed"))) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().kind, HttpErrorKind::Redirect);
      EXPECT_EQ(outcome.error().detailed(),
                "redirect error for " + secure.url(std::string("/") + code) + ": a redirect from https to http is not followed");
    }
  }
  EXPECT_EQ(plain.requests(), 0);
  // Upwards is fine.
  for (auto& outcome : both_ways(client, request_of("GET", plain.url("/up")))) {
    ASSERT_TRUE(outcome) << outcome.error().detailed();
    EXPECT_EQ(outcome->body, "secure GET");
  }
}

TEST_F(HttpClientTest, RedirectedRequestsKeepTheMethodRulesAndTheirCredentialsAtHome) {
  LoopbackServer other;
  other.set_handler([](const testing::ReceivedRequest& r) {
    return Reply{200, r.method + " [" + r.body + "] " + r.header("Authorization") + " " + r.header("X-Key")};
  });
  LoopbackServer server;
  server.set_handler([&](const testing::ReceivedRequest& r) {
    if (r.target.starts_with("/away")) return Reply{307, "", {"Location: " + other.url("/end")}};
    if (r.target != "/end") return Reply{std::stoi(r.target.substr(1)), "", {"Location: /end"}};
    return Reply{200, r.method + " [" + r.body + "] " + r.header("Authorization") + " " + r.header("X-Key")};
  });
  const std::pair<const char*, const char*> rows[] = {
      {"/301", "GET [] Bearer t k"}, {"/302", "GET [] Bearer t k"}, {"/303", "GET [] Bearer t k"},
      {"/307", "POST [b] Bearer t k"}, {"/308", "POST [b] Bearer t k"}, {"/away", "POST [b]  k"},
  };
  for (const auto& [path, seen] : rows) {
    SCOPED_TRACE(path);
    auto request = request_of("POST", server.url(path), "b");
    request.headers = {{"Authorization", "Bearer t"}, {"X-Key", "k"}};
    for (auto& outcome : both_ways(create_http_client(TlsType::Plain, false), request)) {
      ASSERT_TRUE(outcome) << outcome.error().detailed();
      EXPECT_EQ(outcome->body, seen);
    }
  }
}

TEST_F(HttpClientTest, AcceptingInvalidCertificatesStaysWithItsHost) {
  allow_insecure_fallback();
  auto first_ctx = self_signed_ctx();
  auto target_ctx = self_signed_ctx();
  LoopbackServer target(target_ctx.get());
  LoopbackServer first(first_ctx.get());
  first.set_handler([&](const testing::ReceivedRequest&) { return Reply{302, "", {"Location: " + target.url("/b")}}; });
  target.set_handler([](const testing::ReceivedRequest&) { return Reply{200, "target"}; });
  // The client's choice was made for the first host; the target is verified.
  const auto client = create_http_client(TlsType::LibraryTls, true);
  for (auto& outcome : both_ways(client, request_of("GET", first.url("/a")))) {
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, HttpErrorKind::Redirect) << outcome.error().detailed();
    EXPECT_FALSE(outcome.error().certificate_rejected);
  }
  EXPECT_EQ(target.requests(), 0);
  EXPECT_EQ(first.requests(), 2);
  // A choice made for the target itself counts for it.
  tls::record_tls_choice(target.url(), TlsType::LibraryTls, true);
  for (auto& outcome : both_ways(client, request_of("GET", first.url("/a")))) {
    ASSERT_TRUE(outcome) << outcome.error().detailed();
    EXPECT_EQ(outcome->body, "target");
  }
}

TEST_F(HttpClientTest, TheEnvironmentsNoProxyNeverBypassesTheConfiguredProxy) {
  LoopbackServer target;
  LoopbackServer proxy;
  proxy.set_handler([](const testing::ReceivedRequest& r) { return Reply{200, "via proxy " + r.target}; });
  set_proxy("http://127.0.0.1:" + std::to_string(proxy.port()));
  ::setenv("NO_PROXY", "*", 1);
  ::setenv("no_proxy", "*", 1);
  for (auto& outcome : both_ways(create_http_client(TlsType::Plain, false), request_of("GET", target.url("/x")))) {
    ASSERT_TRUE(outcome) << outcome.error().detailed();
    EXPECT_EQ(outcome->body, "via proxy " + target.url("/x"));
  }
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  EXPECT_EQ(target.connections(), 0);
}

// A peer that takes the connection and never answers.
TEST_F(HttpClientTest, ATransferOnARuntimeEndsWithItsTaskOrItsRuntime) {
  std::uint16_t port = 0;
  const int silent = testing::listen_on_loopback(port);
  const auto client = create_http_client(TlsType::Plain, false);
  const auto request = request_of("GET", "http://127.0.0.1:" + std::to_string(port) + "/");
  auto as_result = [&]() -> Task<Result<long>> {
    auto sending = client.send_async(request);
    auto outcome = co_await std::move(sending);
    if (!outcome) co_return qmz_common::fail(outcome.error().detailed());
    co_return outcome->status;
  };
  const auto start = std::chrono::steady_clock::now();
  auto bounded = qmz_common::block_on(qmz_common::timeout_after_ms(as_result(), 200));
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().message(), "deadline has elapsed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  {
    // A runtime that ends with a transfer still pending drops it.
    qmz_common::asio::io_context runtime(1);
    qmz_common::asio::co_spawn(runtime, client.send_async(request), qmz_common::asio::detached);
    runtime.run_for(std::chrono::milliseconds(100));
  }
  ::close(silent);
}

TEST(HttpStatusText, HasTheStandardPhrase) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(503), "503 Service Unavailable");
  EXPECT_EQ(http_status_text(599), "599");
}

}  // namespace
}  // namespace libvantorel::qmzs_http
