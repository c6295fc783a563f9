#include "libs/qmz_common/src/tls/tls_cache.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "libs/qmz_common/src/config/app_name.h"

namespace qmz_common::tls {
namespace {

TEST(TlsCacheKey, Table) {
  struct {
    const char* url;
    const char* key;
  } cases[] = {
      {"https://user:pw@Host:21116/a?b", "Host:21116"},
      {"wss://[::1]:21118/ws/id", "[::1]:21118"},
      {"host:21116", "host:21116"},
      {"https://host/a@b", "b"},
      {"https://host?q", "host"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tls_cache_key(c.url), c.key) << c.url;
}

class TlsCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantorel-tls-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    reset_tls_caches();
    config::OVERWRITE_SETTINGS().write([](auto& m) { m.erase("allow-insecure-tls-fallback"); });
    std::filesystem::remove_all(home_);
  }
  void set_fallback(const char* v) {
    config::OVERWRITE_SETTINGS().write([&](auto& m) { m["allow-insecure-tls-fallback"] = v; });
  }
  std::string home_;
};

TEST_F(TlsCacheTest, PlainUrlsNeverTouchTheCache) {
  record_tls_choice("https://h:1/x", TlsType::LibraryTls, true);
  EXPECT_EQ(cached_tls_type("ws://h:1/y"), TlsType::Plain);
  EXPECT_EQ(cached_tls_type("http://h:1"), TlsType::Plain);
  record_tls_choice("http://other", TlsType::NativeTls, false);
  EXPECT_EQ(cached_tls_type("https://other"), std::nullopt);
  EXPECT_EQ(cached_tls_type("HTTP://h:1"), TlsType::LibraryTls);  // upper case is not plain
}

TEST_F(TlsCacheTest, AcceptInvalidNeedsTheOption) {
  record_tls_choice("wss://h:443/ws/id", TlsType::LibraryTls, true);
  for (const char* v : {"", "N", "y", "YES"}) {
    set_fallback(v);
    EXPECT_EQ(cached_accept_invalid_certs("wss://h:443/other"), false) << v;
  }
  set_fallback("Y");
  EXPECT_EQ(cached_accept_invalid_certs("https://user@h:443/"), true);
  EXPECT_EQ(cached_accept_invalid_certs("https://H:443/"), std::nullopt);
  EXPECT_EQ(cached_accept_invalid_certs("https://h/"), std::nullopt);
  EXPECT_EQ(cached_accept_invalid_certs("ws://h:443/"), false);
  reset_tls_caches();
  EXPECT_EQ(cached_accept_invalid_certs("wss://h:443/ws/id"), std::nullopt);
  EXPECT_EQ(cached_tls_type("wss://h:443/ws/id"), std::nullopt);
}

}  // namespace
}  // namespace qmz_common::tls
