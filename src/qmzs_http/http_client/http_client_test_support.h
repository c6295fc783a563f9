// Fixture of the HTTP client tests: a private HOME and settings maps (put back after
// each case), a test CA that the system trust store names (SSL_CERT_FILE), leaves
// under it, the TLS caches emptied, and the environment's proxy variables pointing at
// a dead address, so that a request that used them would fail.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <string>

#include "libs/qmz_common/src/config/config_test_support.h"
#include "libs/qmz_common/src/tls/tls_cache.h"
#include "libs/qmz_common/src/tls/tls_test_support.h"
#include "src/qmzs_http/http_client/loopback_server.h"

namespace libvantorel::qmzs_http::testing {

namespace tt = qmz_common::tls::testing;

struct ServerCtxFree {
  void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
using ServerCtx = std::unique_ptr<SSL_CTX, ServerCtxFree>;

class HttpClientTest : public qmz_common::config::testing::ConfigStoreTest {
 protected:
  void SetUp() override {
    ConfigStoreTest::SetUp();
    qmz_common::tls::reset_tls_caches();
    ca_key_ = tt::make_key();
    ca_ = tt::make_cert({.common_name = "Test CA", .ca = true}, ca_key_.get(), nullptr, nullptr);
    const auto bundle = home_ / "ca.pem";
    std::ofstream(bundle) << tt::pem_of(ca_.get());
    ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
      ::setenv(name, "http://127.0.0.1:9", 1);
  }
  void TearDown() override {
    qmz_common::tls::reset_tls_caches();
    ConfigStoreTest::TearDown();
  }


 public:
  // A server context whose leaf is issued by the test CA (or self-signed).
  ServerCtx leaf_ctx(const std::string& alt_names, bool self_signed = false) {
    auto key = tt::make_key();
    auto cert = self_signed ? tt::make_cert({.common_name = "localhost", .alt_names = alt_names}, key.get(), nullptr,
                                            nullptr)
                            : tt::make_cert({.common_name = "localhost", .alt_names = alt_names}, key.get(), ca_.get(),
                                            ca_key_.get());
    return ServerCtx(tt::server_ctx(cert.get(), key.get()));
  }
  ServerCtx san_ctx() { return leaf_ctx("DNS:localhost,IP:127.0.0.1"); }
  ServerCtx cn_only_ctx() { return leaf_ctx(""); }
  ServerCtx self_signed_ctx() { return leaf_ctx("DNS:localhost,IP:127.0.0.1", true); }

 protected:
  static void allow_insecure_fallback() { put(qmz_common::config::OVERWRITE_SETTINGS, "allow-insecure-tls-fallback", "Y"); }
  static void set_proxy(const std::string& url) { put(qmz_common::config::OVERWRITE_SETTINGS, "proxy-url", url); }

  tt::KeyPtr ca_key_;
  tt::CertPtr ca_;
};

}  // namespace libvantorel::qmzs_http::testing
