/*
 * Checks host extraction, whole-label domain matching and the two combined. The last test builds
 * its texts from kPublicRendezvousDomain, so it follows the domain the build sets instead of
 * fixing one here.
 */
#include "libs/qmz_common/src/helpers/server_host.h"

#include <gtest/gtest.h>

#include "build_settings.h"

namespace qmz_common {
namespace {

TEST(ServerHost, HostsOfServerTexts) {
  struct Case {
    const char* text;
    std::optional<std::string> host;
  } cases[] = {
      {"rs.example.org", "rs.example.org"},
      {"rs.example.org:21116", "rs.example.org"},  // a scheme-like name: no host first
      {"1.2.3.4:21116", "1.2.3.4"},
      {"https://RS.Example.ORG./x", "rs.example.org"},
      {"rs.example.org..", "rs.example.org."},  // only one trailing dot goes
      {"http://rs.example%2Eorg", "rs.example.org"},
      {"user@rs.example.org", "rs.example.org"},
      {"ws://[::1]:21118", "[::1]"},
      {"", std::nullopt},
      {"//", std::nullopt},
      {"has space.org", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(server_host(c.text), c.host) << c.text;
}

TEST(ServerHost, DomainMembershipIsByWholeLabels) {
  EXPECT_TRUE(host_in_domain("example.org", "example.org"));
  EXPECT_TRUE(host_in_domain("a.b.example.org", "example.org"));
  EXPECT_FALSE(host_in_domain("badexample.org", "example.org"));
  EXPECT_FALSE(host_in_domain("example.org.evil.net", "example.org"));
  // The host is shorter than the domain, 12 characters against 13, so the size check has to answer
  // before the position of the preceding dot is computed.
  EXPECT_FALSE(host_in_domain(".example.org", "example.org.x"));
}

TEST(ServerHost, PublicServerOfTheBuild) {
  const std::string domain = build_settings::kPublicRendezvousDomain;
  EXPECT_TRUE(is_public_server_host(domain));
  EXPECT_TRUE(is_public_server_host("rs-ny." + domain + ":21116"));
  EXPECT_TRUE(is_public_server_host("https://RS." + domain + "./"));
  // This text ends with the domain, but the character before it is "-" and not a dot, so a plain
  // suffix test would wrongly accept it.
  EXPECT_FALSE(is_public_server_host("rs.other-" + domain));
  EXPECT_FALSE(is_public_server_host(domain + ".evil.net"));
  EXPECT_FALSE(is_public_server_host("10.0.0.1:21116"));
  EXPECT_FALSE(is_public_server_host(""));
}

}  // namespace
}  // namespace qmz_common
