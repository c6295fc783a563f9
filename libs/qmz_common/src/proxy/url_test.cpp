/*
 * Checks parse_url against two tables of literal inputs, one of texts that must parse and one of
 * texts that must fail with a given error. A third test covers credentials, the text rebuilt by
 * href, and percent_decode. The tests share no state, so their order does not matter.
 */
#include "libs/qmz_common/src/proxy/url.h"

#include <gtest/gtest.h>

namespace qmz_common {
namespace {

TEST(Url, SchemesHostsAndPorts) {
  struct Case {
    const char* in;
    const char* scheme;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
  };
  // The numeric hosts spell ordinary addresses: octal 0300 and 0250 are 192 and 168, and
  // 3232235777 is 0xC0A80101, so both rows give 192.168.1.1. In "1:0:0:2:0:0:0:3" the longer run
  // of zeros becomes "::". "proxyhost:8080" parses without a host because the text before the
  // colon is a valid scheme.
  const Case cases[] = {
      {"http://proxyhost:3128", "http", "proxyhost", 3128},
      {"HTTP://ProxyHost:80/", "http", "proxyhost", std::nullopt},
      {"https://h:443", "https", "h", std::nullopt},
      {"https://h:80", "https", "h", 80},
      {"http:h", "http", "h", std::nullopt},
      {"http://127.1", "http", "127.0.0.1", std::nullopt},
      {"http://0x7f.0.0.1:8080", "http", "127.0.0.1", 8080},
      {"http://0300.0250.1.1", "http", "192.168.1.1", std::nullopt},
      {"http://3232235777", "http", "192.168.1.1", std::nullopt},
      {"http://1.2.3.4.", "http", "1.2.3.4", std::nullopt},
      {"http://[2001:DB8:0:0:0:0:0:1]:3128", "http", "[2001:db8::1]", 3128},
      {"http://[::ffff:1.2.3.4]", "http", "[::ffff:102:304]", std::nullopt},
      {"http://[1:0:0:2:0:0:0:3]", "http", "[1:0:0:2::3]", std::nullopt},
      {"http://a%41b", "http", "aab", std::nullopt},
      {"http://h:", "http", "h", std::nullopt},
      {"socks5://Host:1080", "socks5", "Host", 1080},
      {"socks5://192.0.2.7", "socks5", "192.0.2.7", std::nullopt},
      {"socks5://[::1]:1080", "socks5", "[::1]", 1080},
      {"socks5://", "socks5", "", std::nullopt},
      {"proxyhost:8080", "proxyhost", std::nullopt, std::nullopt},
      {"a.b:8080", "a.b", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto p = parse_url(c.in);
    // Stops the test here, since the checks below dereference the optional.
    ASSERT_TRUE(p.url) << c.in << ": " << url_error_text(p.error);
    EXPECT_EQ(p.url->scheme, c.scheme) << c.in;
    EXPECT_EQ(p.url->host, c.host) << c.in;
    EXPECT_EQ(p.url->port, c.port) << c.in;
  }
}

TEST(Url, Failures) {
  struct Case {
    const char* in;
    UrlError error;
  };
  // The rows with RelativeUrlWithoutBase have no usable scheme: it must begin with a letter and
  // cannot hold "_".
  const Case cases[] = {
      {"", UrlError::RelativeUrlWithoutBase},
      {"192.0.2.7:1080", UrlError::RelativeUrlWithoutBase},
      {"[::1]:1080", UrlError::RelativeUrlWithoutBase},
      {"my_proxy:1080", UrlError::RelativeUrlWithoutBase},
      {"http://", UrlError::EmptyHost},
      {"http://u:p@", UrlError::EmptyHost},
      {"http://h:99999", UrlError::InvalidPort},
      {"http://h:8x", UrlError::InvalidPort},
      {"http://1.2.3.256", UrlError::InvalidIpv4Address},
      {"http://1.2.3.4.5", UrlError::InvalidIpv4Address},
      {"http://[::1", UrlError::InvalidIpv6Address},
      {"http://[::g]", UrlError::InvalidIpv6Address},
      {"http://a b", UrlError::InvalidDomainCharacter},
      {"http://a<b", UrlError::InvalidDomainCharacter},
      {"http://caf\xc3\xa9", UrlError::IdnaError},
      {"socks5://a b", UrlError::InvalidDomainCharacter},
  };
  for (const auto& c : cases) {
    const auto p = parse_url(c.in);
    // Needed beside the error check, because UrlParse starts out with RelativeUrlWithoutBase as
    // its error.
    EXPECT_FALSE(p.url) << c.in;
    EXPECT_EQ(p.error, c.error) << c.in;
  }
  EXPECT_EQ(url_error_text(UrlError::EmptyHost), "empty host");
}

TEST(Url, CredentialsStayEncodedAndDecodeOnRequest) {
  const auto p = parse_url("http://a b:p%41@h:1");
  ASSERT_TRUE(p.url);
  // The space gets encoded, while the existing "%41" in the password is not encoded a second time.
  EXPECT_EQ(p.url->username, "a%20b");
  EXPECT_EQ(p.url->password, "p%41");
  EXPECT_EQ(p.url->href(), "http://a%20b:p%41@h:1/");
  EXPECT_EQ(percent_decode("a%20b%4"), "a b%4");
  EXPECT_EQ(percent_decode("%zz%41"), "%zzA");
  // The last "@" ends the credentials.
  const auto q = parse_url("http://u@x:p@h");
  ASSERT_TRUE(q.url);
  // The first "@" belongs to the user name, so it is written as %40.
  EXPECT_EQ(q.url->username, "u%40x");
  EXPECT_EQ(q.url->host, "h");
}

}  // namespace
}  // namespace qmz_common
