/*
 * Checks the URL derivation row by row, then the settings that steer it: the app name, the
 * rendezvous fallback and two built-in entries. The URL tests set the app name before they ask for
 * a URL, because an edition name with an empty api text gives no URL at all. The last test stands
 * apart and checks how a URL is shortened for the log.
 */
#include "src/common/api_server.h"

#include <gtest/gtest.h>

#include "libs/qmz_common/src/config/config_test_support.h"
#include "libs/qmz_common/src/config/rendezvous.h"
#include "src/common/redact_url.h"

namespace libvantorel::common {
namespace {

using qmz_common::config::BUILTIN_SETTINGS;
using qmz_common::config::testing::ConfigStoreTest;

class ApiServerTest : public ConfigStoreTest {};

TEST_F(ApiServerTest, BaseUrlFromTheOptions) {
  // A name outside the edition list, so that the rows with an empty api text get past the first
  // check of api_server_url.
  qmz_common::config::APP_NAME().set("Custom");
  struct Row {
    const char* api;
    const char* custom;
    const char* url;
  } rows[] = {
      {"", "", "https://admin.vantorel.net"},
      {"", "host:21116", "http://host:21114"},
      {"", "host", "http://host:21114"},
      {"", "cafe:8080", "http://cafe:8078"},  // one colon: host and port
      {"", "cafe:0", "http://cafe:0:21114"},
      {"", "::1", "http://::1:21114"},  // the pattern wants a digit group first
      {"", "fe80::1:2", "http://[fe80::1:2]:21114"},
      {"", "[::1]:21116", "http://[::1]:21114"},
      {"https://api.test/", "", "https://api.test"},
      {"https://api.test//", "", "https://api.test/"},
      {"https://api.test:21114", "", "https://api.test"},
      {"https://api.test:21114/x:21114", "", "https://api.test/x"},
      {"http://api.test:21114", "", "http://api.test:21114"},
      {"", "https:21116", "http://https:21114"},
      {"", "host:+21116", "http://host:21114"},  // ports read as everywhere else
      {"", "host:2147483647", "http://host:2147483645"},
      {"", "host:2147483648", "http://host:2147483648:21114"},  // beyond 32 bits: no port
      {"", "host:99999999999", "http://host:99999999999:21114"},
      {"", "host:-5", "http://host:-5:21114"},
      {"", "[::1]:+21116", "http://[::1]:21114"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(api_server_url(row.api, row.custom), row.url) << row.api << " | " << row.custom;
  // With the entry set to "Y" the port stays, while the slash is still removed because that step
  // runs first.
  put(BUILTIN_SETTINGS, "allow-https-21114", "Y");
  EXPECT_EQ(api_server_url("https://api.test:21114/", ""), "https://api.test:21114");
}

TEST_F(ApiServerTest, AnEmptyCustomServerFallsBackToTheRendezvousFallback) {
  qmz_common::config::APP_NAME().set("Custom");
  auto& fallback = qmz_common::config::RENDEZVOUS_SERVER_FALLBACK();
  // The fallback takes the same path as a custom server: its port 21116 is lowered by two to give
  // 21114.
  fallback.set("fallback.test:21116");
  EXPECT_EQ(string_or_default_server(""), "fallback.test:21116");
  EXPECT_EQ(string_or_default_server("own.test"), "own.test");
  EXPECT_EQ(api_server_url("", ""), "http://fallback.test:21114");
  EXPECT_EQ(api_server_url("", "own.test"), "http://own.test:21114");
  // An empty fallback is passed on as an empty text, which is what makes api_server_url turn to
  // the build's own address.
  fallback.set("");
  EXPECT_EQ(string_or_default_server(""), "");
}

TEST_F(ApiServerTest, EditionsAndUnregisteredDevicesHaveNoneByDefault) {
  for (const char* edition : {"q8Molk", "q8Tarnvale", "q8Prell"}) {
    qmz_common::config::APP_NAME().set(edition);
    EXPECT_EQ(api_server_url("", "host"), "");
    // The edition rule applies only while the api text is empty, so an explicit address still gets
    // through.
    EXPECT_EQ(api_server_url("https://api.test", ""), "https://api.test");
  }
  // The comparison is case-sensitive, so this name counts as a custom one.
  qmz_common::config::APP_NAME().set("q8molk");  // not an edition name
  EXPECT_EQ(api_server_url("", "host"), "http://host:21114");
  // Switching registration off leaves no URL, even for an explicit address.
  put(BUILTIN_SETTINGS, "register-device", "N");
  EXPECT_EQ(api_server_url("https://api.test", ""), "");
}

// User info, query and fragment are dropped, as they can carry passwords or tokens. A text without
// a scheme and host, such as the mailto row, is replaced as a whole and not partly shown.
TEST(RedactUrl, KeepsSchemeHostPortAndPath) {
  struct Row {
    const char* url;
    const char* shown;
  } rows[] = {
      {"https://user:pw@api.test:8443/api/x?token=t#f", "https://api.test:8443/api/x"},
      {"http://[::1]/a", "http://[::1]/a"},
      {"http://h", "http://h"},
      {"not a url", "<invalid-url>"},
      {"mailto:x@y", "<invalid-url>"},
  };
  for (const auto& row : rows) EXPECT_EQ(redact_url_for_log(row.url), row.shown) << row.url;
}

}  // namespace
}  // namespace libvantorel::common
