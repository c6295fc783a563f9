#include "libs/qmz_common/src/websocket/ws_transport.h"

#include <gtest/gtest.h>

#include "libs/qmz_common/src/config/config_test_support.h"

namespace qmz_common {
namespace {

TEST(WebSocketOpeningRequest, TargetAndHostComeFromTheParsedUrl) {
  struct Case {
    const char* url;
    const char* host_header;
    const char* target;
  } cases[] = {
      {"ws://srv1/ws/id", "srv1", "/ws/id"},
      {"wss://u:p@SRV1:8443/ws/relay?a=1#frag", "srv1:8443", "/ws/relay?a=1"},
      {"ws://192.0.2.10:21118", "192.0.2.10:21118", "/"},
      {"ws://[2001:db8::1]:21118?x", "[2001:db8::1]:21118", "/?x"},
      // The scheme's default port is no port of the URL.
      {"ws://srv1:80/a", "srv1", "/a"},
      {"wss://srv1:443/a", "srv1", "/a"},
      // A backslash after the host starts the path, as a slash does.
      {"ws://srv1\\ws\\id", "srv1", "/ws/id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = websocket_opening_request(c.url);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->host_header, c.host_header);
    EXPECT_EQ(r->target, c.target);
  }
}

TEST(WebSocketOpeningRequest, UnusableUrlsAreUrlErrorsOfKindOther) {
  struct Case {
    std::string url;
    const char* error;
  } cases[] = {
      {"ws://", "URL error: empty host"},
      {"ws://u@/x", "URL error: empty host"},
      {"srv1:21116/ws/id", "URL error: No host name in the URL"},
      {"ws:/", "URL error: empty host"},
      // Bytes the parser would drop or carry into the request line and Host field.
      {"ws://srv1\n/ws/id", "URL error: invalid character in the URL"},
      {"ws://srv1/ws/id\r\nX-Injected: 1", "URL error: invalid character in the URL"},
      {"ws://srv1/a b", "URL error: invalid character in the URL"},
      {"ws://srv1\t:21118/", "URL error: invalid character in the URL"},
      {"ws://srv1/a\x7f", "URL error: invalid character in the URL"},
      {" ws://srv1/", "URL error: invalid character in the URL"},
      {std::string("ws://srv1/\0", 11), "URL error: invalid character in the URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = websocket_opening_request(c.url);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(r.error().kind(), ErrorKind::Other);
  }
}

// With a proxy configured: URLs refused before the proxy is connected to.
class WebSocketThroughAProxy : public config::testing::ConfigStoreTest {};

TEST_F(WebSocketThroughAProxy, UnusableUrlsFailBeforeAnyConnection) {
  asio::io_context runtime;
  asio::ip::tcp::acceptor proxy(runtime, TcpEndpoint(asio::ip::address_v4::loopback(), 0));
  proxy.non_blocking(true);
  put(config::OVERWRITE_SETTINGS, "proxy-url", "http://127.0.0.1:" + std::to_string(proxy.local_endpoint().port()));
  struct Case {
    const char* url;
    const char* error;
    ErrorKind kind;
  } cases[] = {
      // Another scheme than ws and wss ("https" and "http" included).
      {"https://srv1/ws/id", "Invalid WebSocket URL scheme", ErrorKind::InvalidInput},
      {"http://srv1:21118/", "Invalid WebSocket URL scheme", ErrorKind::InvalidInput},
      // A URL without a host is refused with the opening request, before the proxy's
      // own "no host" check could see it.
      {"ws://", "URL error: empty host", ErrorKind::Other},
      {"wss://u@/ws/id", "URL error: empty host", ErrorKind::Other},
      {"ws://srv1/\x01", "URL error: invalid character in the URL", ErrorKind::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = block_on(runtime, connect_websocket(c.url, std::nullopt, 1000));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(r.error().kind(), c.kind);
  }
  boost::system::error_code ec;
  asio::ip::tcp::socket accepted(runtime);
  proxy.accept(accepted, ec);
  EXPECT_EQ(ec, asio::error::would_block) << "nothing connected to the proxy";
}

}  // namespace
}  // namespace qmz_common
