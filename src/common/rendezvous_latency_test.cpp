/*
 * Runs the latency test against loopback ports and checks the reports, the table and the stored
 * server afterwards. The fixture installs an observer that appends each report to a list, and
 * removes it in teardown because it holds the fixture's address. The blocking call returns after
 * all measurements are joined, so the tests can then read the list without the mutex.
 */
#include "src/common/rendezvous_latency.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "libs/qmz_common/src/config/config_test_support.h"
#include "libs/qmz_common/src/config/rendezvous.h"

namespace libvantorel::common {
namespace {

namespace asio = boost::asio;
using qmz_common::config::CONFIG2;
using qmz_common::config::OVERWRITE_SETTINGS;
using qmz_common::config::RENDEZVOUS_LATENCIES;

class LatencyTest : public qmz_common::config::testing::ConfigStoreTest {
 protected:
  void SetUp() override {
    ConfigStoreTest::SetUp();
    set_latency_observer([this](const std::string& server, std::int64_t latency) {
      std::lock_guard lock(mutex);
      reports.emplace_back(server, latency);
    });
  }
  void TearDown() override {
    set_latency_observer(nullptr);
    ConfigStoreTest::TearDown();
  }
  // Candidates from the server list (the serial above 3, no custom server).
  void servers(const std::string& list) {
    put(OVERWRITE_SETTINGS, "custom-rendezvous-server", "");
    put(OVERWRITE_SETTINGS, "rendezvous-servers", list);
    CONFIG2().write([](auto& c) { c.serial = 4; });
  }
  std::size_t table_size() {
    std::lock_guard lock(RENDEZVOUS_LATENCIES().lock);
    return RENDEZVOUS_LATENCIES().table.size();
  }

  std::mutex mutex;
  std::vector<std::pair<std::string, std::int64_t>> reports;
};

TEST_F(LatencyTest, ReachableServersReportTheirTimeAndTheFastestIsKept) {
  asio::io_context io;
  // Port 0 lets the system choose a free port. Nothing calls accept: the system completes the
  // connection from the listen queue.
  asio::ip::tcp::acceptor listening(io, {asio::ip::address_v4::loopback(), 0});
  std::uint16_t closed_port = 0;
  {
    // Opened to learn a free port and closed at the end of the block, so that a connection to it
    // is refused.
    asio::ip::tcp::acceptor closed(io, {asio::ip::address_v4::loopback(), 0});
    closed_port = closed.local_endpoint().port();
  }
  const std::string up = "127.0.0.1:" + std::to_string(listening.local_endpoint().port());
  const std::string down = "127.0.0.1:" + std::to_string(closed_port);
  servers(up + "," + down);
  test_rendezvous_latency_blocking();
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& [server, latency] : reports) {
    if (server == up) EXPECT_GT(latency, 0);
    else EXPECT_EQ(latency, -1) << server;
  }
  // `up` is the one server that connected, and it is stored with its port, just as listed.
  EXPECT_EQ(CONFIG2().read([](const auto& c) { return c.rendezvous_server; }), up);
  EXPECT_EQ(table_size(), 0u);
}

TEST_F(LatencyTest, OneServerIsNotMeasured) {
  // A marker entry: with one candidate the test returns before it clears the table, so the entry
  // must survive.
  qmz_common::config::RENDEZVOUS_LATENCIES().table["kept"] = 5;
  put(OVERWRITE_SETTINGS, "custom-rendezvous-server", "127.0.0.1:1");
  test_rendezvous_latency_blocking();
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(table_size(), 1u);
  // The table outlives this test, so the marker is removed by hand.
  qmz_common::config::reset_rendezvous_latencies();
}

}  // namespace
}  // namespace libvantorel::common
