#include "libs/qmz_common/src/helpers/web_url.h"

#include <gtest/gtest.h>

namespace qmz_common {
namespace {

TEST(WebUrl, NormalisesTheParts) {
  struct Case {
    std::string_view text;
    std::string_view scheme, username, password, host;
    std::optional<std::uint16_t> port;
    std::string_view path;
    std::optional<std::string_view> query, fragment;
  };
  const Case cases[] = {
      {"HTTPS://GitHub.COM/A/b", "https", "", "", "github.com", {}, "/A/b", {}, {}},
      {"https://h.example:443/x", "https", "", "", "h.example", {}, "/x", {}, {}},
      {"https://h.example:0443/x", "https", "", "", "h.example", {}, "/x", {}, {}},
      {"http://h.example:443/x", "http", "", "", "h.example", 443, "/x", {}, {}},
      {"https://h.example:/x", "https", "", "", "h.example", {}, "/x", {}, {}},
      {"https://u:p%40@h.example:8443", "https", "u", "p%40", "h.example", 8443, "/", {}, {}},
      {"https://@h.example/", "https", "", "", "h.example", {}, "/", {}, {}},
      {"https://%41b%2Dc.example/", "https", "", "", "ab-c.example", {}, "/", {}, {}},
      {"https://h/a/./b/../c", "https", "", "", "h", {}, "/a/c", {}, {}},
      {"https://h/a/%2E%2e/b/.%2E/", "https", "", "", "h", {}, "/", {}, {}},
      {"https://h/a/b/..", "https", "", "", "h", {}, "/a/", {}, {}},
      {"https://h/a/.", "https", "", "", "h", {}, "/a/", {}, {}},
      {"https://h/../../a", "https", "", "", "h", {}, "/a", {}, {}},
      {"https://h/a%2Fb//c/", "https", "", "", "h", {}, "/a%2Fb//c/", {}, {}},
      {"https://h/?#", "https", "", "", "h", {}, "/", "", ""},
      {"https://h/p?a=1#f", "https", "", "", "h", {}, "/p", "a=1", "f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parse_web_url(c.text);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->username, c.username);
    EXPECT_EQ(url->password, c.password);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->query, c.query);
    EXPECT_EQ(url->fragment, c.fragment);
  }
}

TEST(WebUrl, RefusesWhatItCannotReadSafely) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://h.example\\evil/x", "backslash in URL"},
      {"https://h.example/a\\b", "backslash in URL"},
      {"/vantorel/vantorel", "relative URL without a base"},
      {"h.example/x", "relative URL without a base"},
      {"https:///x", "empty host"},
      {"https:h.example/x", "empty host"},
      {"https://h.example:65536/", "invalid port number"},
      {"https://a%2Fb.example/", "invalid domain character"},
      {"https://a%20b.example/", "invalid domain character"},
      {"https://h.example/a b", "invalid URL syntax"},
      {" https://h.example/", "invalid URL syntax"},
      {"", "relative URL without a base"},
  };
  for (const auto& [text, why] : cases) {
    SCOPED_TRACE(text);
    auto url = parse_web_url(text);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().message(), why);
    EXPECT_EQ(url.error().kind(), ErrorKind::InvalidInput);
  }
}

}  // namespace
}  // namespace qmz_common
