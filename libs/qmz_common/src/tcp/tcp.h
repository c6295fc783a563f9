// TCP sockets and the framed TCP stream.
//
// new_bound_socket: a non-blocking, close-on-exec TCP socket of the local address's
// family, with address reuse allowed (SO_REUSEPORT, SO_REUSEADDR), bound to it.
// tcp_connect_addrs: resolves the target (a literal socket address, else host and
// port through the system resolver on a pool of its own) and tries each address in
// turn, each with its own deadline; when all fail, "Failed to connect to " + the
// target as given.
//
// FramedTcpStream carries BytesCodec frames over a byte stream (the connection, or a
// tunnel through a proxy), sealed when it holds a cipher. Frames longer than 16 MiB
// (the largest message a peer sends) are refused at their header ("Too big packet").
// Reading follows three flags (end seen, readable, error reported): the end of the
// stream is reported as no frame, also on later calls; an end inside a frame is
// "bytes remaining on stream"; after an error the next read reports the end once and
// the one after reads again. A read bounded by a deadline keeps what has arrived for
// the next read. Every read and write is also cancelled with the caller's task, so an
// enclosing time-out ends one that is already waiting. Sending writes the whole write buffer; a send that times out keeps
// its unsent rest there, written before the next frame, so framing and counters stay
// in step.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "libs/qmz_common/src/bytes/bytes.h"
#include "libs/qmz_common/src/bytes_codec/bytes_codec.h"
#include "libs/qmz_common/src/error/error.h"
#include "libs/qmz_common/src/helpers/async.h"
#include "libs/qmz_common/src/tcp/byte_stream.h"
#include "libs/qmz_common/src/tcp/stream_cipher.h"

namespace qmz_common {

using TcpEndpoint = asio::ip::tcp::endpoint;

// The largest frame a stream accepts.
inline constexpr std::size_t kMaxFrameLength = 16u << 20;

Result<asio::ip::tcp::socket> new_bound_socket(const asio::any_io_executor& executor,
                                               const TcpEndpoint& local);

// "192.0.2.10:21116" or "[2001:db8::1]:21116" as an address, else none.
std::optional<TcpEndpoint> parse_socket_addr(std::string_view text);
// The endpoint in its usual text form ("192.0.2.10:21116", "[2001:db8::1]:21116").
std::string endpoint_text(const TcpEndpoint& endpoint);
// The unspecified address of the endpoint's family, port 0.
TcpEndpoint unspecified_like(const TcpEndpoint& endpoint);

// The system resolver's addresses of a host name (blocking).
Result<std::vector<TcpEndpoint>> resolve_host_blocking(const std::string& host, std::uint16_t port);
// A socket bound to `local`, connected to `target` within `timeout_ms`.
Task<Result<asio::ip::tcp::socket>> connect_bound(const TcpEndpoint& target,
                                                  const TcpEndpoint& local,
                                                  std::uint64_t timeout_ms);

// The system resolver's addresses of a host name, looked up on the resolver pool; the
// caller's cancellation (an enclosing deadline) ends the wait at once.
Task<Result<std::vector<TcpEndpoint>>> resolve_host(std::string host, std::uint16_t port);
// A literal socket address, else host and port through resolve_host().
Task<Result<std::vector<TcpEndpoint>>> resolve_target(std::string target);

class FramedTcpStream;
using TcpTarget = std::variant<TcpEndpoint, std::string>;
Task<Result<FramedTcpStream>> tcp_connect_addrs(TcpTarget target, std::optional<TcpEndpoint> local,
                                                std::uint64_t timeout_ms);

class FramedTcpStream {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  FramedTcpStream(std::unique_ptr<ByteStream> stream, TcpEndpoint local_addr);
  FramedTcpStream(FramedTcpStream&&) noexcept = default;
  FramedTcpStream& operator=(FramedTcpStream&&) noexcept = default;

  // One frame, none at the end of the stream, or an error.
  Task<Result<std::optional<Bytes>>> next();
  // The same bounded by `deadline`: an expiry is deadline_elapsed(), and what had
  // arrived stays for the next read.
  Task<Result<std::optional<Bytes>>> next_until(SteadyClock::time_point deadline);
  // Seals the frame when a cipher is set, then sends it.
  Task<Result<>> send(std::span<const std::uint8_t> frame);
  // Sends one frame as it is, within send_timeout_ms (0: no bound).
  Task<Result<>> send_sealed(std::span<const std::uint8_t> frame);

  const TcpEndpoint& local_addr() const noexcept { return local_addr_; }
  std::optional<StreamCipher>& cipher() noexcept { return cipher_; }
  std::uint64_t send_timeout_ms() const noexcept { return send_timeout_ms_; }
  void set_send_timeout_ms(std::uint64_t ms) noexcept { send_timeout_ms_ = ms; }
  // Bytes encoded but not yet written (the rest of a send that timed out).
  std::size_t unsent() const noexcept { return write_buf_.size(); }

 private:
  Task<Result<std::optional<Bytes>>> read_frame(const SteadyClock::time_point* deadline);
  Task<Result<std::size_t>> read_more(const SteadyClock::time_point* deadline,
                                      std::optional<Deadline>& timer);
  Task<Result<>> flush(const SteadyClock::time_point* deadline);
  Task<Result<>> send_frame(std::span<const std::uint8_t> frame,
                            const SteadyClock::time_point* deadline);

  std::unique_ptr<ByteStream> stream_;
  BytesMut read_buf_;
  BytesMut write_buf_;
  BytesCodec codec_;
  bool eof_ = false;
  bool is_readable_ = false;
  bool has_errored_ = false;
  TcpEndpoint local_addr_;
  std::optional<StreamCipher> cipher_;
  std::uint64_t send_timeout_ms_ = 0;
  std::vector<std::uint8_t> sealed_;  // scratch of send()
};

inline Task<Result<std::optional<Bytes>>> tcp_next(FramedTcpStream& s) { return s.next(); }
inline Task<Result<>> tcp_send(FramedTcpStream& s, std::span<const std::uint8_t> frame) {
  return s.send(frame);
}
inline Task<Result<>> tcp_send_timeout(FramedTcpStream& s, std::span<const std::uint8_t> frame) {
  return s.send_sealed(frame);
}

}  // namespace qmz_common
