// A framed stream connected over loopback to a raw peer socket, for stream tests.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "libs/qmz_common/src/tcp/tcp.h"

namespace qmz_common::testing {

// The io_context is declared first and so destroyed last, after the acceptor and both sockets that
// run on it.
struct LoopbackPair {
  asio::io_context runtime;
  asio::ip::tcp::acceptor acceptor{runtime, TcpEndpoint(asio::ip::address_v4::loopback(), 0)};
  std::optional<FramedTcpStream> stream;
  std::optional<asio::ip::tcp::socket> peer;

  LoopbackPair() {
    block_on(runtime, [this]() -> Task<void> {
      // Connecting before accepting works in a single coroutine, because the system completes the
      // handshake for a listening socket and queues the connection until it is accepted.
      auto s = co_await tcp_connect_addrs(acceptor.local_endpoint(), std::nullopt, 1000);
      EXPECT_TRUE(s) << s.error().message();
      stream.emplace(std::move(*s));
      peer.emplace(co_await acceptor.async_accept(asio::use_awaitable));
    }());
  }
};

// Blocking frame I/O on the raw peer socket (1 to 4 byte header, length << 2 | size - 1).
// An empty optional when the peer's socket ended or failed.
inline std::optional<std::vector<std::uint8_t>> read_raw_frame(asio::ip::tcp::socket& peer) {
  boost::system::error_code ec;
  std::uint8_t header[4] = {};
  asio::read(peer, asio::buffer(header, 1), ec);
  if (ec) return std::nullopt;
  // The low two bits of the first byte give the number of further header bytes, 0 to 3.
  const std::size_t extra = header[0] & 3;
  if (extra) asio::read(peer, asio::buffer(header + 1, extra), ec);
  if (ec) return std::nullopt;
  std::uint32_t v = 0;
  // The header is little-endian: 01 01 gives 0x101 = 257, and 257 >> 2 = 64 body bytes.
  for (std::size_t i = 0; i <= extra; ++i) v |= std::uint32_t{header[i]} << (8 * i);
  // A length of 0 gives an empty vector, which callers can tell from the empty optional of a
  // failed read.
  std::vector<std::uint8_t> body(v >> 2);
  asio::read(peer, asio::buffer(body), ec);
  if (ec) return std::nullopt;
  return body;
}

// Uses headers of one, two or four bytes, never three, though read_raw_frame accepts that too. The
// length must stay below 2^30, or the shift by two would lose its top bits. A write error is not
// reported.
inline void write_raw_frame(asio::ip::tcp::socket& peer, std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out;
  const std::uint32_t n = static_cast<std::uint32_t>(body.size());
  if (n < 0x40) {
    out.push_back(static_cast<std::uint8_t>(n << 2));
  } else if (n < 0x4000) {
    const std::uint32_t v = (n << 2) | 1;
    out = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
  } else {
    const std::uint32_t v = (n << 2) | 3;
    out = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
           static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
  }
  out.insert(out.end(), body.begin(), body.end());
  boost::system::error_code ec;
  asio::write(peer, asio::buffer(out), ec);
}

}  // namespace qmz_common::testing
