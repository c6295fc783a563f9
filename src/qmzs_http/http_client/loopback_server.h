// Test and benchmark peer of the HTTP clients: an HTTP/1.1 server on 127.0.0.1 in a
// thread of its own, optionally over TLS (a server context of the caller's, e.g. from
// libs/qmz_common/src/tls/tls_test_support.h). One request per connection; it counts
// accepted connections and complete requests and keeps what each request carried.
// Header-only: it is never part of the service.
#pragma once

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace libvantorel::qmzs_http::testing {

// Filled by handle() from one parsed request. Header names and repeated fields are kept as they
// arrived, in order of arrival.
struct ReceivedRequest {
  std::string method;
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Name matching ignores case and checks lengths first, so the view needs no terminator. The
  // first of several equal names wins, and an absent header gives an empty string, just like one
  // with an empty value.
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n.size() == name.size() && ::strncasecmp(n.c_str(), name.data(), n.size()) == 0) return v;
    return {};
  }
};

// A close-on-exec TCP socket listening on 127.0.0.1 and a free port (written to
// `port`); throws when it cannot listen.
inline int listen_on_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zeroed sin_port makes bind pick a free port, and getsockname then writes that port back
  // into addr. The chain stops at the first failure, so a bad descriptor is never bound.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("loopback server cannot listen");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// The defaults are what a client gets while no handler is set. Extra header lines carry no line
// ending, since handle() adds it.
struct Reply {
  int status = 200;
  std::string body = "ok";
  std::vector<std::string> headers;  // extra "Name: value" lines
};

// One thread accepts and answers connections strictly one after another. The counters are atomic,
// while the handler and the list of requests are shared with the test's thread under mutex_.
class LoopbackServer {
 public:
  // CloseAtOnce accepts and counts a connection but closes it before reading, so connections()
  // grows while requests() stays at 0.
  enum class Mode { Serve, CloseAtOnce };

  // `tls`: a server context (one reference is taken), or null for plain HTTP.
  explicit LoopbackServer(SSL_CTX* tls = nullptr, Mode mode = Mode::Serve) : tls_(tls), mode_(mode) {
    // The server holds its own reference, so the caller may release its context right after
    // construction.
    if (tls_) SSL_CTX_up_ref(tls_);
    fd_ = listen_on_loopback(port_);
    // The thread starts last, when the socket already listens and port_ is set. A client may
    // connect at once, because the backlog holds it until the thread accepts.
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    // The thread uses fd_ and tls_ until it ends, so it must be joined before either is released.
    // An idle server notices the flag within about 50 ms.
    stop_ = true;
    thread_.join();
    ::close(fd_);
    if (tls_) SSL_CTX_free(tls_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/", std::string_view host = "127.0.0.1") const {
    return std::string(tls_ ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port_) +
           std::string(path);
  }
  // The reply for each request (set before the request is made).
  void set_handler(std::function<Reply(const ReceivedRequest&)> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  int connections() const { return connections_; }
  int requests() const { return requests_; }
  std::vector<ReceivedRequest> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  struct Conn {
    int fd;
    SSL* ssl;
    // Both branches return a positive byte count for data and zero or less at the end or on error,
    // so callers test only that.
    long read(char* buf, int n) { return ssl ? SSL_read(ssl, buf, n) : ::recv(fd, buf, n, 0); }
    void write_all(const std::string& s) {
      std::size_t off = 0;
      while (off < s.size()) {
        // Short writes continue from off. On a plain socket, MSG_NOSIGNAL turns a vanished client
        // into an error return rather than a SIGPIPE that would end the test process.
        const long w = ssl ? SSL_write(ssl, s.data() + off, static_cast<int>(s.size() - off))
                           : ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (w <= 0) return;
        off += static_cast<std::size_t>(w);
      }
    }
  };

  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Counted before the mode check and the TLS handshake, so a client that refuses the
      // certificate still counts as a connection but not as a request.
      ++connections_;
      if (mode_ == Mode::CloseAtOnce) {
        ::close(c);
        continue;
      }
      // Limits each blocking receive, handshake included, to 5 seconds. Otherwise a silent client
      // would hold up the thread and the join in the destructor.
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      Conn conn{c, nullptr};
      if (tls_) {
        conn.ssl = SSL_new(tls_);
        SSL_set_fd(conn.ssl, c);
        if (SSL_accept(conn.ssl) != 1) {
          // OpenSSL's error queue belongs to the thread, so entries left here would still be
          // present when the next connection is served.
          ERR_clear_error();
          SSL_free(conn.ssl);
          ::close(c);
          continue;
        }
      }
      handle(conn);
      if (conn.ssl) {
        SSL_shutdown(conn.ssl);
        SSL_free(conn.ssl);
      }
      ERR_clear_error();
      ::close(c);
    }
  }

  void handle(Conn& conn) {
    std::string data;
    char buf[4096];
    std::size_t head_end;
    // The whole buffer is searched after each read, so a blank line split between two reads is
    // still found. A connection that ends earlier gets no reply and is not recorded.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      const long n = conn.read(buf, sizeof buf);
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
    }
    ReceivedRequest req;
    std::string_view head(data.data(), head_end);
    auto line_end = head.find("\r\n");
    std::string_view first = head.substr(0, line_end);
    req.method = std::string(first.substr(0, first.find(' ')));
    first.remove_prefix(first.find(' ') + 1);
    req.target = std::string(first.substr(0, first.find(' ')));
    std::size_t length = 0;
    while (line_end != std::string_view::npos) {
      // The first pass drops the request line, later ones the header just parsed. The last header
      // has no line ending inside head, so line_end becomes npos, the line takes the rest and the
      // loop ends.
      head.remove_prefix(line_end + 2);
      line_end = head.find("\r\n");
      std::string_view line = head.substr(0, line_end);
      const auto colon = line.find(':');
      if (colon == line.npos) continue;
      std::string value(line.substr(colon + 1));
      if (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers.emplace_back(std::string(line.substr(0, colon)), value);
      // The comparison covers only colon characters, so a shorter name such as "content" would
      // match too. Requiring 14, the length of "content-length", rules that out.
      if (::strncasecmp(line.data(), "content-length", colon) == 0 && colon == 14) length = std::stoul(value);
    }
    // The reads for the head may already have brought in some or all of the body, so only the
    // remainder is awaited.
    req.body = data.substr(head_end + 4);
    while (req.body.size() < length) {
      const long n = conn.read(buf, sizeof buf);
      if (n <= 0) return;
      req.body.append(buf, static_cast<std::size_t>(n));
    }
    Reply reply;
    {
      std::lock_guard lock(mutex_);
      // The handler runs with mutex_ held, so it must not call received() or set_handler() on this
      // server, which would lock the same mutex again.
      if (handler_) reply = handler_(req);
      received_.push_back(req);
    }
    // Recording and counting come before the reply is written, so a client that has its response
    // can already see the request in both.
    ++requests_;
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nConnection: close\r\n";
    for (const auto& h : reply.headers) out += h + "\r\n";
    if (req.method != "HEAD") out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
    else out += "Content-Length: 0\r\n\r\n";
    conn.write_all(out);
  }

  SSL_CTX* tls_;
  Mode mode_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  mutable std::mutex mutex_;
  std::function<Reply(const ReceivedRequest&)> handler_;
  std::vector<ReceivedRequest> received_;
  std::thread thread_;
};

}  // namespace libvantorel::qmzs_http::testing
