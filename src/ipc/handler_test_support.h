// Test support of the message handler: one message handled on a fresh connection
// whose peer end the test holds, with the configuration in a temporary HOME.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "libs/port/socket/socket.h"
#include "libs/qmz_common/src/config/config_test_support.h"
#include "libs/qmz_common/src/helpers/async.h"
#include "libs/skrel/src/common/hwcodec/hwcodec_seams.h"
#include "src/common/ipv6_probe.h"
#include "src/common/nat_probe.h"
#include "src/ipc/handler.h"
#include "src/qmzs_http/http_client/loopback_server.h"
#include "src/server/connection_state.h"
#include "src/server/option_cache.h"
#include "src/server/restart_options_test_support.h"

namespace libvantorel::ipc::testing {

namespace detail {
template <std::size_t... I>
std::vector<Data> one_of_each(std::index_sequence<I...>) {
  std::vector<Data> all(sizeof...(I));
  (all[I].emplace<I>(), ...);
  return all;
}
}  // namespace detail

// One message of every variant, each with its default payload, in variant order.
inline std::vector<Data> every_variant() {
  return detail::one_of_each(std::make_index_sequence<Data::count>{});
}

class HandlerTest : public qmz_common::config::testing::ConfigStoreTest {
 protected:
  // A codec probe (CheckHwcodec) would start this test program itself as its child:
  // here it finds no executable and ends silently.
  HandlerTest() {
    skrel::common::hwcodec::reset_codec_state();
    skrel::common::hwcodec::set_codec_probe_steps(
        {[]() -> qmz_common::Result<std::filesystem::path> { return qmz_common::fail("no probe in tests"); },
         30, [](std::chrono::milliseconds) {}});
  }

  // Option and proxy changes start the NAT-test and IPv6-probe threads: here they find
  // a test running and a probe just begun, and end without asking any server. Both
  // stay so after the case, for a thread that starts late. The API server a switch
  // grant is registered with is a loopback port that refuses, in a fresh option cache.
  void SetUp() override {
    server::testing::forget_restart_requests();
    ConfigStoreTest::SetUp();
    common::NAT_TEST_RUNNING().store(true);
    {
      auto& probe = common::IPV6_PROBE_STATE();
      std::lock_guard lock(probe.lock);
      probe.last_probe = std::chrono::steady_clock::now();
    }
    const std::uint16_t refusing = qmzs_http::testing::LoopbackServer().port();
    put(qmz_common::config::OVERWRITE_SETTINGS, "api-server", "http://127.0.0.1:" + std::to_string(refusing));
    server::forget_cached_options();
    server::CONTROLLING_SESSION_COUNT().store(0);
    server::AUTHORIZED_CONNECTION_IDS().set({});
    server::VIDEO_CONNECTIONS().set({});
    server::CONNECTION_PERMISSIONS().set({});
  }
  void TearDown() override {
    server::forget_cached_options();
    ConfigStoreTest::TearDown();
    server::testing::forget_restart_requests();
  }

  // Handles `request` to its end and gives the replies the peer received. With
  // `peer_gone` the peer has closed its end before the handler answers.
  std::vector<Data> handle(Data request, bool peer_gone = false) {
    boost::asio::io_context runtime(1);
    auto fds = port::unix_stream_pair();
    EXPECT_TRUE(fds);
    auto server = qmz_common::IpcStream::adopt(runtime.get_executor(), std::move((*fds)[0]));
    auto client = qmz_common::IpcStream::adopt(runtime.get_executor(), std::move((*fds)[1]));
    std::optional<IpcConnection> connection(std::in_place, std::move(*server), "_t");
    std::optional<IpcConnection> peer(std::in_place, std::move(*client), "_t");
    if (peer_gone) peer.reset();
    qmz_common::block_on(runtime, handle_ipc_message(std::move(request), *connection));
    // Closing the handler's end lets the peer read everything, then the end.
    connection.reset();
    std::vector<Data> replies;
    while (peer) {
      auto next = qmz_common::block_on(runtime, peer->next());
      if (!next) break;
      if (*next) replies.push_back(std::move(**next));
    }
    // Work the handler left running (a switch-grant registration, a blocking job) ends
    // on this runtime before it is destroyed.
    runtime.restart();
    runtime.run();
    return replies;
  }

  // The one reply of `request`, or a failed test.
  Data answer(Data request) {
    auto replies = handle(std::move(request));
    if (replies.size() != 1) {
      ADD_FAILURE() << "expected one reply, got " << replies.size();
      return Data::make<"Empty">();
    }
    return std::move(replies[0]);
  }

  static std::string json(const Data& data) {
    std::string out;
    write_data(data, out);
    return out;
  }
};

}  // namespace libvantorel::ipc::testing
