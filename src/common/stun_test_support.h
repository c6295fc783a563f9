// A scripted STUN server on a loopback UDP socket for the tests of the STUN client
// and the IPv6 probe, with STUN responses written out field by field.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace libvantorel::common::testing {

using Blob = std::vector<std::uint8_t>;
using UdpEndpoint = boost::asio::ip::udp::endpoint;

// Appends the low 16 bits of v, high byte first: 0x0111 becomes 01 11. Higher bits are dropped by
// the casts.
inline void be16(Blob& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// A response header for the request's transaction, then the attributes.
inline Blob stun_response(const Blob& request, unsigned type, const std::vector<Blob>& attributes) {
  Blob out;
  // The sum leaves out the 20-byte header. Attributes have to come already padded to four bytes,
  // as none is added here.
  std::size_t length = 0;
  for (const auto& a : attributes) length += a.size();
  be16(out, type);
  be16(out, static_cast<unsigned>(length));
  // This needs a request of at least 20 bytes, which serve() makes sure of before it calls a
  // script.
  out.insert(out.end(), request.begin() + 4, request.begin() + 20);  // cookie, transaction id
  for (const auto& a : attributes) out.insert(out.end(), a.begin(), a.end());
  return out;
}

// A (XOR-)MAPPED-ADDRESS attribute; the XOR form masks with the request's cookie and id.
inline Blob address_attribute(const Blob& request, const UdpEndpoint& e, bool xored) {
  // Cookie and id give 16 mask bytes, just enough for an IPv6 address; an IPv4 address uses only
  // the cookie's four. With a zero mask the same XOR leaves the plain form unchanged.
  Blob mask(request.begin() + 4, request.begin() + 20);
  if (!xored) mask.assign(16, 0);
  Blob a;
  be16(a, xored ? 0x0020 : 0x0001);
  const bool v6 = e.address().is_v6();
  // The value is a zero byte, the family, two bytes of port and the address: 4 + 16 = 20 or 4 + 4
  // = 8.
  be16(a, v6 ? 20 : 8);
  a.push_back(0);
  a.push_back(v6 ? 2 : 1);
  // The port is masked with the cookie's first two bytes, 21 12: port 4444 is 0x115C and is sent
  // as 0x304E.
  be16(a, e.port() ^ (mask[0] << 8 | mask[1]));
  Blob bytes;
  if (v6) {
    const auto b = e.address().to_v6().to_bytes();
    bytes.assign(b.begin(), b.end());
  } else {
    const auto b = e.address().to_v4().to_bytes();
    bytes.assign(b.begin(), b.end());
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) a.push_back(bytes[i] ^ mask[i]);
  return a;
}

// The code is split into hundreds and the rest, so 420 is written as 4 and 20. The attribute's
// length leaves out the padding: a reason of 17 bytes gives 21, and three zero bytes follow.
inline Blob error_attribute(int code, const std::string& reason) {
  Blob a;
  be16(a, 0x0009);
  be16(a, static_cast<unsigned>(4 + reason.size()));
  a.push_back(0);
  a.push_back(0);
  a.push_back(static_cast<std::uint8_t>(code / 100));
  a.push_back(static_cast<std::uint8_t>(code % 100));
  a.insert(a.end(), reason.begin(), reason.end());
  while (a.size() % 4) a.push_back(0);
  return a;
}

// Answers each datagram with what `script` returns for it (nothing: no answer).
class FakeStunServer {
 public:
  struct Request {
    Blob bytes;
    UdpEndpoint from;
    std::chrono::steady_clock::time_point at;
  };
  using Script = std::function<std::optional<Blob>(const Request&, std::size_t index)>;

  // Binds to ::1 with port 0 and reads back the port the system chose.
  explicit FakeStunServer(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin6_port);
    // The thread starts last because serve() uses the bound socket at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeStunServer() {
    // serve() sees the flag after at most one 20 ms wait, or once a running script is done. The
    // socket is closed only after the join, since the thread uses it until then.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  UdpEndpoint endpoint() const { return UdpEndpoint(boost::asio::ip::address_v6::loopback(), port_); }
  std::string text() const { return "[::1]:" + std::to_string(port_); }
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Sends a datagram from this server's socket.
  void send_to(const UdpEndpoint& to, const Blob& bytes) {
    ::sendto(fd_, bytes.data(), bytes.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The time limit brings the loop back to stop_ even when nothing arrives.
      if (::poll(&p, 1, 20) <= 0) continue;
      Request r;
      r.bytes.resize(2048);
      sockaddr_in6 from{};
      socklen_t len = sizeof from;
      const auto n = ::recvfrom(fd_, r.bytes.data(), r.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Drops failed reads, where n is -1, and datagrams shorter than a STUN header; these are
      // neither recorded nor answered.
      if (n < 20) continue;
      r.bytes.resize(static_cast<std::size_t>(n));
      std::memcpy(r.from.data(), &from, len);
      r.at = std::chrono::steady_clock::now();
      std::size_t index = 0;
      {
        // The lock covers only the recording. The script runs without it, so it may take its time
        // or call requests() without a deadlock.
        std::lock_guard lock(mutex_);
        index = requests_.size();
        requests_.push_back(r);
      }
      if (auto reply = script_(r, index)) send_to(r.from, *reply);
    }
  }

  Script script_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace libvantorel::common::testing
