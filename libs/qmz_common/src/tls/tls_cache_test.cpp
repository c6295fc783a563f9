/*
 * Checks how URLs map to cache keys, and how recorded choices come back through the look-ups. The
 * fixture sets the fallback option by overwriting the setting, and clears both it and the caches
 * after each test, since they are shared by the whole process.
 */
#include "libs/qmz_common/src/tls/tls_cache.h"

#include <gtest/gtest.h>
#include "libs/qmz_common/src/config/app_name.h"
#include "libs/qmz_common/src/config/test_support.h"

namespace qmz_common::tls {
namespace {

// The rows put '@' before, inside and after the authority, because only one within it may cut the
// key.
TEST(TlsCacheKey, Table) {
  struct {
    const char* url;
    const char* key;
  } cases[] = {
      {"https://user:pw@Host:21116/a?b", "Host:21116"},
      {"wss://[::1]:21118/ws/id", "[::1]:21118"},
      {"host:21116", "host:21116"},
      {"https://host/a@b", "host"},
      {"https://u@host:1?q=a@b", "host:1"},
      {"wss://host#x@y", "host"},
      {"https://a@b@host:2/p@q", "host:2"},
      {"user@host:3/x@y", "host:3"},
      {"https://host?q", "host"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tls_cache_key(c.url), c.key) << c.url;
}

class TlsCacheTest : public config::testing::TempHome {
 protected:
  void TearDown() override {
    reset_tls_caches();
    config::OVERWRITE_SETTINGS().write([](auto& m) { m.erase("allow-insecure-tls-fallback"); });
    TempHome::TearDown();
  }
  void set_fallback(const char* v) {
    config::OVERWRITE_SETTINGS().write([&](auto& m) { m["allow-insecure-tls-fallback"] = v; });
  }
};

TEST_F(TlsCacheTest, PlainUrlsNeverTouchTheCache) {
  record_tls_choice("https://h:1/x", TlsType::LibraryTls, true);
  EXPECT_EQ(cached_tls_type("ws://h:1/y"), TlsType::Plain);
  EXPECT_EQ(cached_tls_type("http://h:1"), TlsType::Plain);
  // Recording a plain URL must leave nothing behind that the https URL with the same key "other"
  // would find.
  record_tls_choice("http://other", TlsType::NativeTls, false);
  EXPECT_EQ(cached_tls_type("https://other"), std::nullopt);
  EXPECT_EQ(cached_tls_type("HTTP://h:1"), TlsType::LibraryTls);  // upper case is not plain
}

TEST_F(TlsCacheTest, AcceptInvalidNeedsTheOption) {
  record_tls_choice("wss://h:443/ws/id", TlsType::LibraryTls, true);
  // Only the exact "Y" counts. The recorded true must stay hidden for every near miss.
  for (const char* v : {"", "N", "y", "YES"}) {
    set_fallback(v);
    EXPECT_EQ(cached_accept_invalid_certs("wss://h:443/other"), false) << v;
  }
  set_fallback("Y");
  EXPECT_EQ(cached_accept_invalid_certs("https://user@h:443/"), true);
  // Keys are compared as written: the case of the host matters, and in the next line no default
  // port is added, so "h" is not "h:443".
  EXPECT_EQ(cached_accept_invalid_certs("https://H:443/"), std::nullopt);
  EXPECT_EQ(cached_accept_invalid_certs("https://h/"), std::nullopt);
  EXPECT_EQ(cached_accept_invalid_certs("ws://h:443/"), false);
  // The option is still "Y" here, so the empty results come from the cleared maps.
  reset_tls_caches();
  EXPECT_EQ(cached_accept_invalid_certs("wss://h:443/ws/id"), std::nullopt);
  EXPECT_EQ(cached_tls_type("wss://h:443/ws/id"), std::nullopt);
}

}  // namespace
}  // namespace qmz_common::tls
