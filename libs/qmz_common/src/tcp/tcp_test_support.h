// A framed stream connected over loopback to a raw peer socket, for stream tests.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "libs/qmz_common/src/tcp/tcp.h"

namespace qmz_common::testing {

struct LoopbackPair {
  asio::io_context runtime;
  asio::ip::tcp::acceptor acceptor{runtime, TcpEndpoint(asio::ip::address_v4::loopback(), 0)};
  std::optional<FramedTcpStream> stream;
  std::optional<asio::ip::tcp::socket> peer;

  LoopbackPair() {
    block_on(runtime, [this]() -> Task<void> {
      auto s = co_await tcp_connect_addrs(acceptor.local_endpoint(), std::nullopt, 1000);
      EXPECT_TRUE(s) << s.error().message();
      stream.emplace(std::move(*s));
      peer.emplace(co_await acceptor.async_accept(asio::use_awaitable));
    }());
  }
};

}  // namespace qmz_common::testing
