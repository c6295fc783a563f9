// Bodies read as they arrive (HttpClient::open): large bodies intact through the
// held-bytes pause, the status of an error page, a body cut short, the stall limit
// that replaces every limit on the whole request, and a watch that ends a transfer.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "src/qmzs_http/http_client/http_client.h"
#include "src/qmzs_http/http_client/http_client_test_support.h"

namespace libvantorel::qmzs_http {
namespace {

using namespace std::chrono_literals;
using testing::HttpClientTest;
using testing::LoopbackServer;
using testing::Reply;

// One connection on 127.0.0.1: reads the request's head, then writes each step's
// bytes after its pause, then closes.
class ScriptedServer {
 public:
  struct Step {
    std::chrono::milliseconds pause;
    std::string bytes;
  };
  explicit ScriptedServer(std::vector<Step> steps) : steps_(std::move(steps)) {
    fd_ = testing::listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/image"; }

 private:
  void serve() {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const long n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    for (const auto& step : steps_) {
      std::this_thread::sleep_for(step.pause);
      if (::send(c, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL) < 0) break;
    }
    ::close(c);
  }

  std::vector<Step> steps_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

std::string head(std::size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}

HttpRequest request_for(const std::string& url, std::optional<StallLimit> stall = std::nullopt) {
  HttpRequest request;
  request.url = url;
  request.stall = stall;
  return request;
}

// The whole body in reads of 8192 bytes, or the first error.
std::expected<std::string, HttpError> read_all(HttpBodyStream& stream) {
  std::string body;
  std::array<std::uint8_t, 8192> buf;
  while (true) {
    auto n = stream.read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return body;
    body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

TEST_F(HttpClientTest, ALargeBodyArrivesIntactAndAnErrorPageKeepsItsStatus) {
  std::string large(5 * 1024 * 1024 + 3, '\0');
  std::mt19937 random(7);
  for (char& c : large) c = static_cast<char>(random());
  LoopbackServer server;
  server.set_handler([&](const testing::ReceivedRequest& r) {
    return r.target == "/large" ? Reply{200, large} : Reply{404, "no such file"};
  });
  const HttpClient client = create_blocking_http_client(TlsType::Plain, false);
  auto stream = client.open(request_for(server.url("/large")));
  ASSERT_TRUE(stream) << stream.error().detailed();
  EXPECT_EQ(stream->status(), 200);
  // The reader takes its time: the transfer waits for it instead of holding it all.
  std::this_thread::sleep_for(300ms);
  auto body = read_all(*stream);
  ASSERT_TRUE(body) << body.error().detailed();
  EXPECT_TRUE(*body == large) << body->size();

  auto missing = client.open(request_for(server.url("/missing")));
  ASSERT_TRUE(missing) << missing.error().detailed();
  EXPECT_EQ(missing->status(), 404);
  EXPECT_EQ(read_all(*missing).value_or("?"), "no such file");

  // A body left unread ends with the stream.
  auto dropped = client.open(request_for(server.url("/large")));
  ASSERT_TRUE(dropped);
  std::array<std::uint8_t, 16> few;
  EXPECT_EQ(dropped->read(few).value_or(0), few.size());
}

TEST_F(HttpClientTest, ABodyCutShortIsAnErrorOfTheBody) {
  ScriptedServer server({{0ms, head(100) + std::string(60, 'a')}});
  auto stream = create_blocking_http_client(TlsType::Plain, false).open(request_for(server.url()));
  ASSERT_TRUE(stream) << stream.error().detailed();
  auto body = read_all(*stream);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, HttpErrorKind::Body) << body.error().detailed();
}

TEST_F(HttpClientTest, AStallLimitReplacesTheLimitOnTheWholeRequest) {
  // Ten pieces over about 1.5 seconds: longer than the client's limit on a whole
  // request, never a second without a byte.
  std::vector<ScriptedServer::Step> trickle{{0ms, head(10)}};
  for (int i = 0; i < 10; ++i) trickle.push_back({150ms, "x"});
  ClientSettings settings = create_blocking_http_client(TlsType::Plain, false).settings();
  settings.timeout = 700ms;
  const HttpClient client(settings);
  const StallLimit one_second{.connect_timeout = 2000ms, .min_bytes = 1, .window = 1s};
  {
    ScriptedServer server(trickle);
    auto stream = client.open(request_for(server.url(), one_second));
    ASSERT_TRUE(stream) << stream.error().detailed();
    EXPECT_EQ(read_all(*stream).value_or("?"), std::string(10, 'x'));
  }
  {
    ScriptedServer server(trickle);
    auto stream = client.open(request_for(server.url()));
    ASSERT_TRUE(stream) << stream.error().detailed();
    auto body = read_all(*stream);
    ASSERT_FALSE(body);
    EXPECT_TRUE(body.error().is_transport()) << body.error().detailed();
  }
  {
    // Headers, then silence.
    ScriptedServer server({{0ms, head(10) + "x"}, {4000ms, "y"}});
    const auto started = std::chrono::steady_clock::now();
    auto stream = client.open(request_for(server.url(), one_second));
    ASSERT_TRUE(stream) << stream.error().detailed();
    auto body = read_all(*stream);
    ASSERT_FALSE(body);
    EXPECT_TRUE(body.error().is_transport()) << body.error().detailed();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3500ms);
  }
}

TEST_F(HttpClientTest, AWatchEndsTheTransferWithItsText) {
  const StallLimit one_minute{.connect_timeout = 2000ms, .min_bytes = 1, .window = 60s};
  const HttpClient client = create_blocking_http_client(TlsType::Plain, false);
  {
    // A trickle: the watch has seen enough once five bytes came.
    std::vector<ScriptedServer::Step> trickle{{0ms, head(20)}};
    for (int i = 0; i < 20; ++i) trickle.push_back({50ms, "x"});
    ScriptedServer server(trickle);
    HttpRequest request = request_for(server.url(), one_minute);
    request.watch = [](std::uint64_t n) -> std::optional<std::string> {
      if (n < 5) return std::nullopt;
      return "enough after " + std::to_string(n) + " bytes";
    };
    auto stream = client.open(request);
    ASSERT_TRUE(stream) << stream.error().detailed();
    auto body = read_all(*stream);
    ASSERT_FALSE(body);
    EXPECT_TRUE(body.error().is_transport());
    EXPECT_EQ(body.error().short_text, "enough after 5 bytes");
  }
  {
    // Headers, then silence: the watch is still asked while nothing arrives.
    ScriptedServer server({{0ms, head(10) + "x"}, {3000ms, "y"}});
    const auto started = std::chrono::steady_clock::now();
    int asked = 0;
    HttpRequest request = request_for(server.url(), one_minute);
    request.watch = [&](std::uint64_t n) -> std::optional<std::string> {
      ++asked;
      if (std::chrono::steady_clock::now() - started < 1200ms) return std::nullopt;
      return "silent at " + std::to_string(n) + " bytes";
    };
    auto stream = client.open(request);
    ASSERT_TRUE(stream) << stream.error().detailed();
    auto body = read_all(*stream);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().short_text, "silent at 1 bytes");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
    EXPECT_GE(asked, 2);
  }
}

}  // namespace
}  // namespace libvantorel::qmzs_http
