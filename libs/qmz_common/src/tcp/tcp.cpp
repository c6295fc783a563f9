/*
 * Opens TCP connections and carries length-delimited frames over them, encrypted once a cipher is
 * set. Connecting turns a target into addresses, binds a local socket for each in turn and keeps
 * the first that connects. Receiving fills a read buffer until the codec finds a frame and then
 * decrypts it; sending encrypts, encodes into a write buffer and flushes. Both buffers outlive a
 * single call, so bytes left by a timeout are continued later, and deadlines are checked against
 * what can move at once before giving up.
 */
#include "libs/qmz_common/src/tcp/tcp.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include <boost/asio/ip/address.hpp>

#include "libs/port/socket/socket.h"

namespace qmz_common {

namespace {

using asio::ip::tcp;

// Accepts 1 to 5 decimal digits and no sign or space. The length limit keeps v at 99999 or less,
// so the sum cannot overflow before the range check: "65535" passes, "65536" does not.
std::optional<std::uint16_t> parse_u16(std::string_view text) noexcept {
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

// Blocks its thread during the lookup, which is why resolve_host runs it on a pool. The order
// given by getaddrinfo is kept, and tcp_connect_addrs tries the addresses in that order.
Result<std::vector<TcpEndpoint>> resolve_host_blocking(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once per type, and each repeat
  // would be another connection attempt.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    return fail(ErrorKind::Other, std::string("failed to lookup address information: ") +
                                      ::gai_strerror(rc));
  }
  std::vector<TcpEndpoint> out;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // Only these two families fit the endpoint's storage, into which the raw address is copied
    // below.
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    TcpEndpoint e;
    std::memcpy(e.data(), a->ai_addr, a->ai_addrlen);
    out.push_back(e);
  }
  ::freeaddrinfo(found);
  return out;
}

// Binds first, then connects under a time limit that starts after the bind. `local` must be of the
// same address family as `target`, since it decides the kind of socket created.
Task<Result<tcp::socket>> connect_bound(const TcpEndpoint& target, const TcpEndpoint& local,
                                        std::uint64_t timeout_ms) {
  auto executor = co_await asio::this_coro::executor;
  auto socket = new_bound_socket(executor, local);
  if (!socket) co_return std::unexpected(socket.error());
  const auto at = deadline_after_ms(timeout_ms);
  const auto caller = co_await caller_cancellation_slot();
  Deadline deadline(executor, at, caller);
  auto [ec] = co_await socket->async_connect(
      target, asio::bind_cancellation_slot(deadline.slot(), asio::as_tuple(asio::use_awaitable)));
  // An abort can also come from the caller's cancellation, so only one that coincides with an
  // expired deadline is reported as a timeout.
  if (ec == asio::error::operation_aborted && deadline.expired())
    co_return std::unexpected(deadline_elapsed());
  if (ec) co_return std::unexpected(error_from(ec));
  co_return std::move(*socket);
}

Result<tcp::socket> new_bound_socket(const asio::any_io_executor& executor,
                                     const TcpEndpoint& local) {
  auto fd = port::tcp_stream_socket(local.protocol().family());
  if (!fd) return std::unexpected(fd.error());
  // Has to precede bind, which is where the reuse option takes effect.
  port::allow_address_reuse(fd->get());
  if (::bind(fd->get(), local.data(), static_cast<socklen_t>(local.size())) != 0)
    return std::unexpected(Error::last_os_error());
  tcp::socket socket(executor);
  boost::system::error_code ec;
  socket.assign(local.protocol(), fd->get(), ec);
  if (ec) return std::unexpected(error_from(ec));
  // Ownership passes to the Asio socket only after assign succeeded; on the error return above,
  // the descriptor still belongs to fd.
  fd->release();
  return socket;
}

// Takes numeric addresses only and never looks up a name; a host name gives nullopt, which sends
// resolve_target on to the lookup.
std::optional<TcpEndpoint> parse_socket_addr(std::string_view text) {
  boost::system::error_code ec;
  if (text.starts_with('[')) {
    // For "[::1]:80" close is 4, so the address is the 3 characters from index 1 and the port
    // starts at index 6.
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    const auto port = parse_u16(text.substr(close + 2));
    const auto addr = asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
    if (!port || ec) return std::nullopt;
    return TcpEndpoint(addr, *port);
  }
  // Splitting at the first colon rejects IPv6 without brackets, because the rest then holds
  // another colon and is no number.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_u16(text.substr(colon + 1));
  const auto addr = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  if (!port || ec) return std::nullopt;
  return TcpEndpoint(addr, *port);
}

std::string endpoint_text(const TcpEndpoint& endpoint) {
  const auto port = std::to_string(endpoint.port());
  if (endpoint.address().is_v6()) return "[" + endpoint.address().to_string() + "]:" + port;
  return endpoint.address().to_string() + ":" + port;
}

// The wildcard address of the same family, with port 0 so that the system picks a free port at
// bind.
TcpEndpoint unspecified_like(const TcpEndpoint& endpoint) {
  if (endpoint.address().is_v6()) return TcpEndpoint(asio::ip::address_v6::any(), 0);
  return TcpEndpoint(asio::ip::address_v4::any(), 0);
}

Task<Result<std::vector<TcpEndpoint>>> resolve_host(std::string host, std::uint16_t port) {
  // The lookup may outlive this frame (an abandoned wait): it owns its copy of the
  // name. The task is made outside co_await: g++ 12 mishandles non-trivial
  // temporaries there.
  auto name = std::make_shared<const std::string>(std::move(host));
  auto lookup = run_abandonable(RESOLVER_POOL(), [name, port] { return resolve_host_blocking(*name, port); });
  co_return co_await std::move(lookup);
}

Task<Result<std::vector<TcpEndpoint>>> resolve_target(std::string target) {
  if (auto literal = parse_socket_addr(target)) co_return std::vector<TcpEndpoint>{*literal};
  // The last colon separates the port, so "::1:80", refused as a literal above, becomes host "::1"
  // and port 80.
  const auto colon = target.rfind(':');
  if (colon == std::string::npos) co_return fail(ErrorKind::InvalidInput, "invalid socket address");
  const auto port = parse_u16(std::string_view(target).substr(colon + 1));
  if (!port) co_return fail(ErrorKind::InvalidInput, "invalid port value");
  auto lookup = resolve_host(target.substr(0, colon), *port);
  co_return co_await std::move(lookup);
}

Task<Result<FramedTcpStream>> tcp_connect_addrs(TcpTarget target, std::optional<TcpEndpoint> local,
                                                std::uint64_t timeout_ms) {
  std::vector<TcpEndpoint> addrs;
  std::string shown;
  if (auto* e = std::get_if<TcpEndpoint>(&target)) {
    addrs.push_back(*e);
    shown = endpoint_text(*e);
  } else {
    shown = std::get<std::string>(target);
    auto resolved = co_await resolve_target(shown);
    if (!resolved) co_return std::unexpected(resolved.error());
    addrs = std::move(*resolved);
  }
  for (const auto& addr : addrs) {
    // The time limit applies to each address anew: with 3000 ms and two silent addresses the loop
    // may take about 6 seconds.
    auto socket = co_await connect_bound(addr, local ? *local : unspecified_like(addr), timeout_ms);
    // The individual error is dropped; if no address works, or the lookup gave none, the message
    // after the loop names only the target.
    if (!socket) continue;
    boost::system::error_code ec;
    socket->set_option(tcp::no_delay(true), ec);
    // This call overwrites ec, so a failure to set no_delay does not abort the connection, whereas
    // a failure here does.
    const auto local_addr = socket->local_endpoint(ec);
    if (ec) co_return std::unexpected(error_from(ec));
    co_return FramedTcpStream(std::make_unique<TcpByteStream>(std::move(*socket)), local_addr);
  }
  co_return fail("Failed to connect to " + shown);
}

FramedTcpStream::FramedTcpStream(std::unique_ptr<ByteStream> stream, TcpEndpoint local_addr)
    : stream_(std::move(stream)),
      read_buf_(kBufferSize),
      write_buf_(kBufferSize),
      codec_(kMaxFrameLength),
      local_addr_(local_addr) {}

Task<Result<std::optional<Bytes>>> FramedTcpStream::next() {
  auto frame = co_await read_frame(nullptr);
  // Errors, the end of the stream and unencrypted use go back as they are; only an actual frame
  // reaches the cipher and advances its counter.
  if (!frame || !*frame || !cipher_) co_return frame;
  // A frame that fails to open does not set has_errored_, so the following call simply goes on
  // with the next frame.
  if (auto r = decrypt_frame(*cipher_, **frame); !r) co_return std::unexpected(r.error());
  co_return frame;
}

Task<Result<std::optional<Bytes>>> FramedTcpStream::next_until(SteadyClock::time_point deadline) {
  // The frame of this coroutine keeps `deadline` alive for the read.
  auto frame = co_await read_frame(&deadline);
  if (!frame || !*frame || !cipher_) co_return frame;
  if (auto r = decrypt_frame(*cipher_, **frame); !r) co_return std::unexpected(r.error());
  co_return frame;
}

// Does one read into the free part of read_buf_ without committing it; read_frame commits the
// count. `timer` belongs to the caller, so repeated reads for one frame share a single deadline.
Task<Result<std::size_t>> FramedTcpStream::read_more(const SteadyClock::time_point* deadline,
                                                     std::optional<Deadline>& timer) {
  if (read_buf_.spare_capacity() == 0) read_buf_.reserve(kBufferSize);
  const std::span<std::uint8_t> into(read_buf_.spare(), read_buf_.spare_capacity());
  // Without a deadline of its own the read is still the caller's to cancel (an
  // enclosing time-out).
  const auto caller = co_await caller_cancellation_slot();
  if (deadline == nullptr) co_return co_await stream_->read_some(into, caller);
  if (SteadyClock::now() >= *deadline) {
    // Past the deadline: what has already arrived, without waiting.
    auto n = stream_->try_read_some(into);
    if (!n && n.error().kind() == ErrorKind::WouldBlock)
      co_return std::unexpected(deadline_elapsed());
    co_return n;
  }
  if (!timer) timer.emplace(co_await asio::this_coro::executor, *deadline, caller);
  auto n = co_await stream_->read_some(into, timer->slot());
  // Checked only on failure: bytes that arrived just as the timer fired are still delivered.
  if (!n && timer->expired()) co_return std::unexpected(deadline_elapsed());
  co_return n;
}

// Decodes from the buffer before it reads, so a frame already received is returned even after the
// deadline. is_readable_ stays set after a frame, because one read may have brought several.
Task<Result<std::optional<Bytes>>> FramedTcpStream::read_frame(
    const SteadyClock::time_point* deadline) {
  std::optional<Deadline> timer;  // armed at the first wait
  while (true) {
    // The call after an error reports the end once and clears the flags; a later call reads from
    // the stream again.
    if (has_errored_) {
      has_errored_ = false;
      is_readable_ = false;
      co_return std::optional<Bytes>{};
    }
    if (is_readable_) {
      // At the end the codec decides what the leftover bytes mean. Frames are returned one per
      // call until it has none, which is passed on as the end.
      if (eof_) {
        auto last = codec_.decode_eof(read_buf_);
        if (!last) {
          has_errored_ = true;
          co_return std::unexpected(last.error());
        }
        if (!*last) is_readable_ = false;
        co_return std::move(*last);
      }
      auto frame = codec_.decode_frame(read_buf_);
      if (!frame) {
        has_errored_ = true;
        co_return std::unexpected(frame.error());
      }
      if (*frame) co_return std::move(*frame);
      is_readable_ = false;
    }
    auto n = co_await read_more(deadline, timer);
    if (!n) {
      // An expired deadline or a cancelled read is no error of the stream: nothing
      // was taken.
      if (n.error() != deadline_elapsed() && n.error().os_code() != ECANCELED) has_errored_ = true;
      co_return std::unexpected(n.error());
    }
    if (*n == 0) {
      // A second 0 in a row: the leftovers were already handed to decode_eof, so the end is
      // reported without decoding again.
      if (eof_) co_return std::optional<Bytes>{};
      eof_ = true;
    } else {
      // Bytes after an earlier end put the stream back into normal decoding.
      eof_ = false;
      read_buf_.commit(*n);
    }
    is_readable_ = true;
  }
}

// Writes until write_buf_ is empty, dropping only what the stream accepted. After a timeout the
// rest of a half-sent frame stays at the front, and the next flush continues from there, which
// keeps the peer's framing intact.
Task<Result<>> FramedTcpStream::flush(const SteadyClock::time_point* deadline) {
  std::optional<Deadline> timer;
  const auto caller = co_await caller_cancellation_slot();
  while (!write_buf_.empty()) {
    const std::span<const std::uint8_t> from = write_buf_.span();
    Result<std::size_t> n;
    if (deadline == nullptr) {
      n = co_await stream_->write_some(from, caller);
    } else if (SteadyClock::now() >= *deadline) {
      // Past the deadline each round still writes what the socket takes at once and gives up only
      // when it would have to wait.
      n = stream_->try_write_some(from);
      if (!n && n.error().kind() == ErrorKind::WouldBlock)
        co_return std::unexpected(deadline_elapsed());
    } else {
      if (!timer) timer.emplace(co_await asio::this_coro::executor, *deadline, caller);
      n = co_await stream_->write_some(from, timer->slot());
      if (!n && timer->expired()) co_return std::unexpected(deadline_elapsed());
    }
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return fail(ErrorKind::WriteZero, "failed to write frame to transport");
    write_buf_.advance(*n);
  }
  co_return Result<>{};
}

Task<Result<>> FramedTcpStream::send_frame(std::span<const std::uint8_t> frame,
                                           const SteadyClock::time_point* deadline) {
  // A backlog left by earlier timeouts is drained before more is added; if that fails, the new
  // frame is not queued.
  if (write_buf_.size() >= kBufferSize) {
    if (auto r = co_await flush(deadline); !r) co_return r;
  }
  if (auto r = codec_.encode_frame(frame, write_buf_); !r) co_return r;
  co_return co_await flush(deadline);
}

Task<Result<>> FramedTcpStream::send_sealed(std::span<const std::uint8_t> frame) {
  // A send_timeout_ms_ of 0 means waiting without a limit.
  if (send_timeout_ms_ == 0) co_return co_await send_frame(frame, nullptr);
  const auto at = deadline_after_ms(send_timeout_ms_);
  // Passing the address of a local is sound because this coroutine stays suspended, with `at`
  // alive, until send_frame has finished.
  co_return co_await send_frame(frame, &at);
}

Task<Result<>> FramedTcpStream::send(std::span<const std::uint8_t> frame) {
  if (!cipher_) co_return co_await send_sealed(frame);
  // Cleared because encrypt_frame_into appends. Being a member, the buffer keeps its capacity for
  // the next frame and stays valid while the send is suspended.
  sealed_.clear();
  encrypt_frame_into(*cipher_, frame, sealed_);
  co_return co_await send_sealed(sealed_);
}

}  // namespace qmz_common
