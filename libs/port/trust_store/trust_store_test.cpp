#include "libs/port/trust_store/trust_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace port {
namespace {

namespace fs = std::filesystem;

// Two real roots from the web-root package, read only.
std::string read_root(const char* name) {
  std::ifstream in(fs::path("/usr/share/ca-certificates/mozilla") / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class TrustStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("SSL_CERT_FILE")) saved_ = v;
    char tmpl[] = "/tmp/vantorel-roots-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    if (saved_) ::setenv("SSL_CERT_FILE", saved_->c_str(), 1);
    else ::unsetenv("SSL_CERT_FILE");
    fs::remove_all(dir_);
  }
  std::string bundle(const std::string& text) {
    const auto path = (dir_ / "bundle.pem").string();
    std::ofstream(path, std::ios::binary) << text;
    ::setenv("SSL_CERT_FILE", path.c_str(), 1);
    return path;
  }

  fs::path dir_;
  std::optional<std::string> saved_;
};

TEST_F(TrustStoreTest, ReadsEveryCertificateAndCollectsBadBlocks) {
  const std::string a = read_root("ISRG_Root_X1.crt");
  const std::string b = read_root("DigiCert_Global_Root_G2.crt");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  const std::string bad = "-----BEGIN CERTIFICATE-----\n!!!not base64!!!\n-----END CERTIFICATE-----\n";
  const std::string key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  const auto path = bundle("comment line\n" + a + bad + key + b);
  EXPECT_EQ(system_trust_store_path(), path);
  const auto roots = load_system_root_certificates();
  EXPECT_EQ(roots.certificates.size(), 2u);
  ASSERT_EQ(roots.errors.size(), 1u);
  EXPECT_NE(roots.errors[0].find("PEM block 2"), std::string::npos) << roots.errors[0];
  for (const auto& der : roots.certificates) EXPECT_EQ(der.at(0), 0x30);  // a DER SEQUENCE
}

TEST_F(TrustStoreTest, UnreadableBundleIsAnErrorNotAFailure) {
  ::setenv("SSL_CERT_FILE", (dir_ / "missing.pem").c_str(), 1);
  const auto roots = load_system_root_certificates();
  EXPECT_TRUE(roots.certificates.empty());
  ASSERT_EQ(roots.errors.size(), 1u);
  EXPECT_EQ(roots.errors[0], "could not open " + (dir_ / "missing.pem").string() +
                                 ": No such file or directory");
  bundle("");
  EXPECT_TRUE(load_system_root_certificates().errors.empty());
}

TEST_F(TrustStoreTest, DefaultBundleWhenUnsetOrEmpty) {
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(system_trust_store_path(), "/etc/ssl/certs/ca-certificates.crt");
  ::setenv("SSL_CERT_FILE", "", 1);
  EXPECT_EQ(system_trust_store_path(), "/etc/ssl/certs/ca-certificates.crt");
}

}  // namespace
}  // namespace port
