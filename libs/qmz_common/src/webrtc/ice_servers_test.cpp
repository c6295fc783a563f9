#include "libs/qmz_common/src/webrtc/ice_servers.h"

#include <gtest/gtest.h>

#include "libs/qmz_common/src/log/capture_sink.h"

namespace qmz_common::webrtc {
namespace {

struct Case {
  const char* option;
  std::vector<IceServer> want;  // without the built-in entry
  bool builtin;                 // the built-in entry goes first
  std::vector<std::string> warnings;
};

IceServer one(std::string url, std::string user = "", std::string pass = "") {
  return {{std::move(url)}, std::move(user), std::move(pass)};
}

TEST(IceServers, BuiltinEntryHasTheFourServers) {
  const auto entry = builtin_stun_entry();
  ASSERT_EQ(entry.urls.size(), 4u);
  const char* ports[] = {":3478", ":19302", ":3478", ":443"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(entry.urls[i].starts_with("stun:")) << entry.urls[i];
    EXPECT_TRUE(entry.urls[i].ends_with(ports[i])) << entry.urls[i];
  }
  EXPECT_TRUE(entry.username.empty());
  EXPECT_TRUE(entry.credential.empty());
  EXPECT_EQ(parse_ice_servers(""), std::vector{entry});
}

TEST(IceServers, Table) {
  const Case cases[] = {
      {"stun:example.org", {one("stun:example.org:3478")}, false, {}},
      {" \u3000stun:example.org:19302\t,", {one("stun:example.org:19302")}, false, {}},
      {"STUN:Ex\tample.org:+5349", {one("stun:Example.org:5349")}, false, {}},
      {"stuns:h:0", {one("stuns:h:0")}, false, {}},
      {"stun://h:65535/x?y", {one("stun:h:65535")}, false, {}},
      {"turn://user:pa%20ss@relay.example:3479,turns://u%C3%A9:p@[2001:DB8:0:0::1]",
       {one("turn:relay.example:3479", "user", "pa ss"), one("turns:[2001:db8::1]:3478", "u\u00e9", "p")},
       true,
       {}},
      {"turn://u:p@r,stun:s", {one("turn:r:3478", "u", "p"), one("stun:s:3478")}, false, {}},
      {"turn:relay:3478",
       {},
       true,
       {"WARN qmz_common::webrtc Ignoring TURN server without credentials: turn:relay:3478 "
        "(use turn://user:pass@host:port)"}},
      {"turns://user@relay",
       {},
       true,
       {"WARN qmz_common::webrtc Ignoring TURN server without credentials: turns:relay:3478 "
        "(use turns://user:pass@host:port)"}},
      {"stun:2001:db8::1",
       {},
       true,
       {"WARN qmz_common::webrtc Ignoring ICE server 2001:db8::1: bracket IPv6 literals as [addr]:port"}},
      {"turn:alice:s3cret@relay:3478",
       {},
       true,
       {"WARN qmz_common::webrtc Ignoring ICE server ***@relay:3478: bracket IPv6 literals as [addr]:port"}},
      {"turn:alice@relay",
       {},
       true,
       {"WARN qmz_common::webrtc Ignoring TURN server without credentials: turn:***@relay:3478 "
        "(use turn://user:pass@host:port)"}},
      {"stun:[2001:db8::1]:x", {one("stun:[2001:db8::1]:3478")}, false, {}},
      {"stun:[2001:db8::1]:5000", {one("stun:[2001:db8::1]:5000")}, false, {}},
      {"stun:[2001:db8::1]", {one("stun:[2001:db8::1]:3478")}, false, {}},
      {"stun:[nonsense]zz", {one("stun:[nonsense]:3478")}, false, {}},
      {"stun:[2001:db8::1", {}, true, {}},
      {"stun:host:",
       {},
       true,
       {"WARN qmz_common::webrtc Ignoring ICE server host:: invalid port"}},
      {"stun:host:65536", {}, true, {"WARN qmz_common::webrtc Ignoring ICE server host:65536: invalid port"}},
      {"stun::host", {one("stun::host:3478")}, false, {}},
      {"stun:", {}, true, {}},
      {"stun:?x", {}, true, {}},
      {"stun://:3478", {}, true, {}},
      {"stun://h:70000", {}, true, {}},      // no URL: no log line
      {"stun://h:+1", {}, true, {}},
      {"stun://[::1", {}, true, {}},
      {"http://stun.example", {}, true, {}},
      {"not a url", {}, true, {}},
      {"1stun:h", {}, true, {}},
      {"stun:a,stun:a", {one("stun:a:3478"), one("stun:a:3478")}, false, {}},
  };
  for (const auto& c : cases) {
    log::CaptureLog log("warn");
    std::vector<IceServer> want = c.want;
    if (c.builtin) want.insert(want.begin(), builtin_stun_entry());
    EXPECT_EQ(parse_ice_servers(c.option), want) << c.option;
    EXPECT_EQ(log.sink->lines(), c.warnings) << c.option;
  }
}

TEST(IceServers, Json) {
  EXPECT_EQ(ice_server_json(one("turn:r:1", "u\"", "p")),
            R"({"urls":["turn:r:1"],"username":"u\"","credential":"p"})");
}

}  // namespace
}  // namespace qmz_common::webrtc
