/*
 * Checks the URL rule by setting options and comparing the text that comes back. The first test
 * walks through targets and option sets; the second covers unusable "websocket-port" values and
 * the limit on their warning. Both set their options through the fixture's helper before each
 * call, since the rule reads them anew every time.
 */
#include "libs/qmz_common/src/socket_client/websocket_url.h"

#include <gtest/gtest.h>

#include "libs/qmz_common/src/config/app_name.h"
#include "libs/qmz_common/src/config/config_test_support.h"

namespace qmz_common {
namespace {

// The forced options are replaced whole here; the fixture puts them back after each case.
class WebsocketUrl : public config::testing::ConfigStoreTest {
 protected:
  // Clearing first keeps one row's options from leaking into the next. The two defaults are
  // written before the row's own pairs, so a row can replace them, as the rows for
  // "allow-websocket" and a rendezvous port of 30000 do.
  void options(const std::vector<std::pair<const char*, const char*>>& kv) {
    config::OVERWRITE_SETTINGS().write([&](config::SettingsMap& m) {
      m.clear();
      m["allow-websocket"] = "Y";
      m["custom-rendezvous-server"] = "srv1:21116";
      for (auto [k, v] : kv) m[k] = v;
    });
  }
};

TEST_F(WebsocketUrl, TargetsByTheRule) {
  struct Case {
    const char* target;
    std::vector<std::pair<const char*, const char*>> options;
    const char* want;
  };
  const Case cases[] = {
      {"srv1:21116", {}, "ws://srv1/ws/id"},
      {"srv1:21115", {}, "ws://srv1/ws/id"},
      {"srv2:21117", {}, "ws://srv2/ws/relay"},
      {"srv2:443", {}, "ws://srv2/ws/relay"},
      {"192.0.2.10:21116", {}, "ws://192.0.2.10:21118"},
      {"192.0.2.10:21115", {}, "ws://192.0.2.10:21118"},
      {"192.0.2.10:21117", {}, "ws://192.0.2.10:21119"},
      {"[2001:db8::1]:21116", {}, "ws://[2001:db8::1]:21118"},
      {"192.0.2.10:21116", {{"api-server", "https://api"}}, "ws://192.0.2.10:21118"},
      {"srv1:21116", {{"api-server", "https://api"}}, "wss://srv1/ws/id"},
      {"srv1:21116", {{"api-server", "HTTPS://api"}}, "ws://srv1/ws/id"},
      {"srv1:21116",
       {{"websocket-port", "8443"}, {"custom-rendezvous-server", "SRV1:21116"}},
       "ws://srv1:8443/ws/id"},
      {"srv2:21117", {{"websocket-port", "+8443"}, {"relay-server", "srv2"}},
       "ws://srv2:8443/ws/relay"},
      {"srv3:21117", {{"websocket-port", "8443"}, {"relay-server", "srv2"}}, "ws://srv3/ws/relay"},
      // One colon: a host name and a port, not an IPv6 address.
      {"cafe:21116", {}, "ws://cafe/ws/id"},
      {"srv1", {}, "srv1"},
      {"srv1:0", {}, "srv1:0"},
      {"srv1:x", {}, "srv1:x"},
      {"2001:db8::1", {}, "2001:db8::1"},
      {"[::1]:21116", {}, "[::1]:21116"},
      {"ws://srv1/ws/id", {}, "ws://srv1/ws/id"},
      {"wss://srv1", {}, "wss://srv1"},
      {"", {}, ""},
      {"srv1:21116", {{"allow-websocket", ""}}, "srv1:21116"},
      {"srv1:21116", {{"allow-websocket", "N"}}, "srv1:21116"},
      {"srv1:21116", {{"allow-websocket", "y"}}, "srv1:21116"},
      // The family moves with the rendezvous port.
      {"srv1:29999", {{"custom-rendezvous-server", "srv1:30000"}}, "ws://srv1/ws/id"},
      {"srv1:30000", {{"custom-rendezvous-server", "srv1:30000"}}, "ws://srv1/ws/id"},
      {"192.0.2.10:29999", {{"custom-rendezvous-server", "srv1:30000"}}, "ws://192.0.2.10:30002"},
  };
  for (const auto& c : cases) {
    options(c.options);
    EXPECT_EQ(websocket_url_for(c.target), c.want) << c.target;
  }
}

// Each value fails for its own reason: "0" and "70000" are out of range, "+" leaves no digits, and
// "-1", "8443x" and "0x1F" contain a character that is not a digit. The URL is still built, only
// without a port.
TEST_F(WebsocketUrl, InvalidPortOfAServerHostIsIgnoredWithAThrottledWarning) {
  for (const char* bad : {"0", "70000", "-1", "+", "8443x", "0x1F"}) {
    options({{"websocket-port", bad}});
    EXPECT_EQ(websocket_url_for("srv1:21116"), "ws://srv1/ws/id") << bad;
  }
  const auto lines = sink_->lines();
  // Six calls give one warning, and it names "0", the first value tried. The throttle lasts as
  // long as the process, so this count needs a run in which no earlier test used up the 60-second
  // allowance; the table above has only valid ports.
  ASSERT_EQ(sink_->count("Ignoring invalid"), 1u);
  EXPECT_EQ(sink_->count("WARN qmz_common::websocket Ignoring invalid websocket-port: 0"), 1u);
  // Not a server host: not parsed, not reported.
  sink_->clear();
  options({{"websocket-port", "bad"}});
  EXPECT_EQ(websocket_url_for("srv3:21117"), "ws://srv3/ws/relay");
  EXPECT_EQ(sink_->count("Ignoring"), 0u);
}

}  // namespace
}  // namespace qmz_common
