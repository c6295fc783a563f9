#include "libs/qmz_common/src/proxy/proxy.h"

#include <gtest/gtest.h>

#include "libs/qmz_common/src/proxy/proxy_test_support.h"

namespace qmz_common {
namespace {

using testing::Peer;
using testing::read_until_text;
using testing::tcp;
using testing::with_peer;
using testing::write_text;

Proxy http_proxy(std::string address) {
  Proxy p;
  p.server.kind = ProxyServer::Kind::Http;
  p.server.address = std::move(address);
  p.timeout_ms = 1000;
  return p;
}

TEST(ProxyUrl, KindsAddressesAndErrors) {
  struct Case {
    const char* url;
    const char* want;  // "KIND address address_text host_text auth" or the error's display
  };
  auto describe = [](std::string_view url) -> std::string {
    auto p = parse_proxy_url(url, 600);
    if (!p) return p.error().display();
    EXPECT_EQ(p->timeout_ms, 600u);
    const auto& s = p->server;
    const char* kind = s.kind == ProxyServer::Kind::Http    ? "Http"
                       : s.kind == ProxyServer::Kind::Https ? "Https"
                                                            : "Socks5";
    const std::string addr = s.kind == ProxyServer::Kind::Socks5 ? endpoint_text(s.socks_addr) : s.address;
    return std::string(kind) + " " + addr + " " + *proxy_address_text(*p) + " " +
           *proxy_host_text(*p) + " " + (s.auth ? s.auth->username + ":" + s.auth->password : "none");
  };
  const Case cases[] = {
      {"http://proxyhost:3128", "Http proxyhost:3128 proxyhost:3128 proxyhost none"},
      {"http://proxyhost:80", "Http proxyhost proxyhost:80 proxyhost none"},
      {"https://proxyhost", "Https proxyhost proxyhost:443 proxyhost none"},
      {"HTTP://PROXY.Test:8080/path", "Http proxy.test:8080 proxy.test:8080 proxy.test none"},
      {"http://127.1:3128", "Http 127.0.0.1:3128 127.0.0.1:3128 127.0.0.1 none"},
      {"http://[2001:db8:0::1]:3128", "Http [2001:db8::1]:3128 [2001:db8::1]:3128 2001:db8::1 none"},
      {"192.0.2.7:1080", "Socks5 192.0.2.7:1080 192.0.2.7:1080 192.0.2.7 none"},
      {"socks5://192.0.2.7", "Socks5 192.0.2.7:1080 192.0.2.7:1080 192.0.2.7 none"},
      {"[::1]:1080", "Socks5 [::1]:1080 [::1]:1080 ::1 none"},
      {"http://u:p@proxyhost:3128", "Http proxyhost:3128 proxyhost:3128 proxyhost u:p"},
      // Credentials are sent as they spell, not in their encoded form.
      {"http://a%20b:p%3Aq@proxyhost:3128", "Http proxyhost:3128 proxyhost:3128 proxyhost a b:p:q"},
      {"http://u:@proxyhost", "Http proxyhost proxyhost:80 proxyhost none"},
      {"socks5h://proxy:1080", "The url is error: socks5h"},
      {"socks4://proxy:1080", "The url is error: socks4"},
      {"ftp://u:secret@proxy", "The url is error: ftp"},
      {"proxyhost:8080", "The url is error: proxyhost:8080"},
      // A URL without a host never shows its password.
      {"user:secret@proxy.test:3128", "The url is error: user:***@proxy.test:3128"},
      {"x::secret@a", "The url is error: x:***@a"},
      {"x://:secret@@a", "The url is error: x"},
      {"", "The url parse error: empty host"},
      {"[::1", "The url parse error: invalid IPv6 address"},
      {"a b:1080", "The url parse error: invalid domain character"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.url), c.want) << c.url;

  // The setting's pair replaces the URL's.
  auto p = parse_proxy_url("http://u:p@proxyhost:3128", 0);
  set_proxy_auth(*p, "U", "P");
  EXPECT_EQ(p->server.auth->username, "U");
}

TEST(ProxyError, DisplayAndDebugForms) {
  struct Case {
    ProxyError e;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {ProxyError::io(Error(ErrorKind::Other, "boom")), "IO Error: boom",
       "IoError(Error { kind: Other, message: \"boom\" })"},
      {ProxyError::target_parse("Target address is invalid: overlong domain"),
       "Target parse error: Target address is invalid: overlong domain",
       "TargetParseError(\"Target address is invalid: overlong domain\")"},
      {ProxyError::http_parse("too many headers"), "HTTP parse error: too many headers",
       "HttpParseError(\"too many headers\")"},
      {ProxyError::header_too_long(4097), "The maximum response header length is exceeded: 4097",
       "MaximumResponseHeaderLengthExceeded(4097)"},
      {ProxyError::end_of_file(), "The end of file is reached", "EndOfFile"},
      {ProxyError::bad_scheme("a\"b"), "The url is error: a\"b", "UrlBadScheme(\"a\\\"b\")"},
      {ProxyError::url_parse(UrlError::EmptyHost), "The url parse error: empty host",
       "UrlParseScheme(EmptyHost)"},
      {ProxyError::no_http_code(), "No HTTP code was found in the response", "NoHttpCode"},
      {ProxyError::http_code(407), "The HTTP code is not equal 200: 407", "HttpCode200(407)"},
      {ProxyError::resolution_failed("h:1"), "The proxy address resolution failed: h:1",
       "AddressResolutionFailed(\"h:1\")"},
      {ProxyError::native_tls("bad"), "The native tls error: bad", "NativeTlsError(\"bad\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.display(), c.display);
    EXPECT_EQ(c.e.debug(), c.debug);
  }
  EXPECT_EQ(ProxyError::io(Error(ErrorKind::WriteZero, "w")).to_error().kind(), ErrorKind::WriteZero);
}

TEST(TunnelTarget, AddressRuleAndRequestText) {
  struct Case {
    const char* text;
    const char* want;  // "host port" of the request, or the error's display
  };
  auto describe = [](std::string_view t) -> std::string {
    auto r = tunnel_target_from(t);
    if (!r) return r.error().display();
    auto [host, port] = target_host_port(*r);
    return host + " " + std::to_string(port);
  };
  const std::string long_name(256, 'a');
  const std::string longest(255, 'a');
  const Case cases[] = {
      {"srv1:21116", "srv1 21116"},
      {"srv1:+80", "srv1 80"},
      {"srv1:0", "srv1 0"},
      {"192.0.2.10:21116", "192.0.2.10 21116"},
      {"[2001:db8::1]:21116", "[2001:db8::1] 21116"},
      {"srv1:99999", "Target parse error: Target address is invalid: invalid address format"},
      {"srv1", "Target parse error: Target address is invalid: invalid address format"},
      {"srv1:", "Target parse error: Target address is invalid: invalid address format"},
      {"srv1:-1", "Target parse error: Target address is invalid: invalid address format"},
      // No header injection through the host.
      {"a\r\nX-Evil: 1\r\n:80", "Target parse error: Target address is invalid: invalid address format"},
      {"a b:80", "Target parse error: Target address is invalid: invalid address format"},
      {"a\x7f:80", "Target parse error: Target address is invalid: invalid address format"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.text), c.want) << c.text;
  EXPECT_EQ(describe(long_name + ":1"), "Target parse error: Target address is invalid: overlong domain");
  EXPECT_EQ(describe(longest + ":1"), longest + " 1");

  auto p = http_proxy("proxy:3128");
  EXPECT_EQ(build_connect_request(p, "[2001:db8::1]", 21116),
            "CONNECT [2001:db8::1]:21116 HTTP/1.1\r\nHost: [2001:db8::1]:21116\r\n\r\n");
  set_proxy_auth(p, "a b", "p");
  EXPECT_EQ(build_connect_request(p, "srv1", 80),
            "CONNECT srv1:80 HTTP/1.1\r\nHost: srv1:80\r\nProxy-Authorization: Basic YSBiOnA=\r\n\r\n");
}

TEST(HttpStatus, ReplyHeaders) {
  std::string seventeen = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 17; ++i) seventeen += "X-F" + std::to_string(i) + ": v\r\n";
  seventeen += "\r\n";
  std::string sixteen = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 16; ++i) sixteen += "X-F" + std::to_string(i) + ": v\r\n";
  sixteen += "\r\n";
  struct Case {
    std::string header;
    std::string want;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", "200"},
      {"HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", "407"},
      {"HTTP/1.1 200\r\n\r\n", "200"},
      {"\r\nHTTP/1.1 200 OK\n\n", "200"},
      {sixteen, "200"},
      {seventeen, "too many headers"},
      {"\r\n\r\n", "none"},
      {"HTTP/2 200 OK\r\n\r\n", "invalid HTTP version"},
      {"HTTP/1.1 20 OK\r\n\r\n", "invalid response status"},
      {"HTTP/1.1 200 OK\r\nBad Name: v\r\n\r\n", "invalid header name"},
      {"HTTP/1.1 200 OK\r\nA: \x01\r\n\r\n", "invalid header value"},
  };
  for (const auto& c : cases) {
    const auto r = parse_http_status(c.header);
    const std::string got = !r ? r.error() : *r ? std::to_string(**r) : "none";
    EXPECT_EQ(got, c.want) << c.header;
  }
}

// The CONNECT exchange against a scripted proxy: its reply, then what the tunnel reads.
struct Exchange {
  std::string request;
  std::string outcome;  // the error's display, or "tunnel:" + the first bytes read
};

Exchange connect_through(std::string reply, bool close_after = true) {
  Exchange ex;
  auto proxy = http_proxy("proxy:3128");
  const TunnelTarget target{std::pair{std::string("srv1"), std::uint16_t{21116}}};
  ex.outcome = with_peer<std::string>(
      [&](tcp::socket s) -> Task<void> {
        co_await read_until_text(s, "\r\n\r\n", ex.request);
        co_await write_text(s, reply);
        if (close_after) s.close();
      },
      [&](std::unique_ptr<ByteStream> stream) -> Task<std::string> {
        auto t = co_await http_connect_tunnel(std::move(stream), proxy, target);
        if (!t) co_return t.error().display();
        std::uint8_t buf[64];
        auto n = co_await (*t)->read_some(buf, {});
        co_return "tunnel:" + std::string(reinterpret_cast<char*>(buf), n ? *n : 0);
      });
  return ex;
}

TEST(HttpConnectTunnel, RepliesOfTheProxy) {
  const auto ok = connect_through("HTTP/1.1 200 Connection established\r\n\r\nFIRST");
  EXPECT_EQ(ok.request, "CONNECT srv1:21116 HTTP/1.1\r\nHost: srv1:21116\r\n\r\n");
  EXPECT_EQ(ok.outcome, "tunnel:FIRST") << "bytes in the reply's packet come first";

  EXPECT_EQ(connect_through("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n").outcome,
            "The HTTP code is not equal 200: 407");
  EXPECT_EQ(connect_through("").outcome, "The end of file is reached");
  EXPECT_EQ(connect_through("HTTP/1.1 200 OK\r\n").outcome, "The end of file is reached");
  EXPECT_EQ(connect_through("HTTP/1.1 200 OK\r\n\xff\r\n\r\n").outcome,
            "IO Error: stream did not contain valid UTF-8");

  std::string big = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n";
  EXPECT_EQ(connect_through(big).outcome, "The maximum response header length is exceeded: 4097");
  // An endless line is refused once 4097 bytes are held, without waiting for its end.
  EXPECT_EQ(connect_through("HTTP/1.1 200 OK\r\nX: " + std::string(9000, 'b'), false).outcome,
            "The maximum response header length is exceeded: 4097");
  std::string many = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 17; ++i) many += "F" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(connect_through(many + "\r\n").outcome, "HTTP parse error: too many headers");
}

}  // namespace
}  // namespace qmz_common
