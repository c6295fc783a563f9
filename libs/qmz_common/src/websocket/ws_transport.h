// The WebSocket transport: one frame per binary message over a client WebSocket
// connection (Boost.Beast) on one byte stream: TCP, TLS over TCP, a proxy tunnel, or
// TLS inside an HTTPS proxy's TLS. Frames are sealed with the stream cipher once a key
// is applied.
//
// connect_websocket tries the TLS back-ends of a "wss" URL in turn (the cached one
// alone when the host has one): the built-in library, then the system TLS service;
// with "allow-insecure-tls-fallback" "Y", a rejected certificate leads to a retry of
// the same back-end accepting invalid certificates. Each attempt has its own deadline;
// a time-out or a failure before TLS to the server (the proxy stage) ends the connect.
// The opening request carries exactly Host, Connection, Upgrade, Sec-WebSocket-Version
// and Sec-WebSocket-Key, its target and Host made from the parsed URL; a URL holding a
// byte below 0x21 or 0x7F fails before anything is connected.
//
// A receive that times out is not cancelled: it stays pending and the next receive
// takes its outcome (cancelling a WebSocket read may close the connection).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "libs/qmz_common/src/bytes/bytes.h"
#include "libs/qmz_common/src/error/error.h"
#include "libs/qmz_common/src/helpers/async.h"
#include "libs/qmz_common/src/tcp/stream_cipher.h"
#include "libs/qmz_common/src/tcp/tcp.h"

namespace qmz_common {

class WsTransport {
 public:
  struct Connection;

  WsTransport(std::shared_ptr<Connection> conn, TcpEndpoint local_addr, std::uint64_t send_timeout_ms);
  WsTransport(WsTransport&&) noexcept = default;
  WsTransport& operator=(WsTransport&&) noexcept;
  ~WsTransport();

  const TcpEndpoint& local_addr() const noexcept { return local_addr_; }
  std::optional<StreamCipher>& cipher() noexcept { return cipher_; }
  std::uint64_t send_timeout_ms() const noexcept { return send_timeout_ms_; }

  // One frame, none at the end of the stream (a close message included).
  Task<Result<std::optional<Bytes>>> next();
  // The same, or none when `deadline` passes first (the receive stays pending).
  Task<Result<std::optional<Bytes>>> next_until(SteadyClock::time_point deadline);
  Task<Result<>> send(std::span<const std::uint8_t> frame);

 private:
  Task<Result<std::optional<Bytes>>> receive(const SteadyClock::time_point* deadline);
  void release() noexcept;

  std::shared_ptr<Connection> conn_;
  TcpEndpoint local_addr_;
  std::optional<StreamCipher> cipher_;
  std::uint64_t send_timeout_ms_ = 0;
};

// What the opening request is made of: the target (path and query, "/" when
// empty) and the Host field (host, and the port when the URL names one that is not
// the scheme's default). A URL that does not parse, has no host or holds a byte
// below 0x21 or 0x7F is a "URL error: ..." of kind other.
struct WsOpeningRequest {
  std::string scheme;
  std::string host_header;
  std::string host;  // serialised: a name, dotted IPv4, or "[IPv6]"
  std::optional<std::uint16_t> port;
  std::string target;
};
Result<WsOpeningRequest> websocket_opening_request(std::string_view url);

Task<Result<WsTransport>> connect_websocket(std::string url, std::optional<TcpEndpoint> local_addr,
                                            std::uint64_t timeout_ms);

}  // namespace qmz_common
