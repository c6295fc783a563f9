/*
 * Runs both client back-ends against OpenSSL servers built in the test process and checks which
 * certificates, names and protocol versions each accepts, and how a refusal is reported. The
 * fixture makes a fresh CA, writes it to a bundle that SSL_CERT_FILE points at, and signs the
 * servers' leaves with it. Since the trusted roots come from that bundle, a test has to set it up
 * before it builds a verifying configuration. The last tests leave the handshake helper and drive
 * real loopback sockets through coroutines, for nested sessions and for the deadline.
 */
#include "libs/qmz_common/src/tls/tls_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "libs/qmz_common/src/config/test_support.h"
#include "libs/qmz_common/src/tls/tls_test_support.h"
#include "libs/qmz_common/src/tls/web_roots.h"

namespace qmz_common::tls {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// The names are compared as sets in both directions, so a root added to the directory but not
// built in fails, and so does one built in whose file is gone.
TEST(WebRoots, ArePackageRootsAndAllParse) {
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(VANTOREL_WEB_ROOTS_DIR))
    if (e.path().extension() == ".crt") files.insert(e.path().filename().string());
  std::set<std::string> built_in;
  for (const WebRoot& root : web_roots()) {
    built_in.insert(std::string(root.file));
    // The BIO reads the PEM text in place without copying it, and takes its length explicitly, so
    // the text needs no terminating zero.
    BIO* bio = BIO_new_mem_buf(root.pem.data(), static_cast<int>(root.pem.size()));
    CertPtr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    // Freed before the assertion, because a failing ASSERT returns from the test at once and would
    // leak it.
    BIO_free(bio);
    ASSERT_TRUE(cert) << root.file;
    // X509_check_ca gives 0 for a certificate that is no CA and different positive values for the
    // kinds of CA, including old version 1 roots, hence "greater than 0" and not "equal to 1".
    EXPECT_GT(X509_check_ca(cert.get()), 0) << root.file;
  }
  EXPECT_EQ(built_in, files);
  // Two empty sets would also compare equal; one root known by name rules that out.
  EXPECT_TRUE(built_in.contains("ISRG_Root_X1.crt"));
}

// A test CA that the "system" trusts (SSL_CERT_FILE), and certificates under it.
class TlsConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // saved_ stays empty when the variable was not set at all, so that TearDown can tell "restore
    // the value" from "remove the variable".
    if (const char* v = std::getenv("SSL_CERT_FILE")) saved_ = v;
    // mkdtemp writes the final name over the X characters, so the template must be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/vantorel-tls-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ca_key_ = make_key();
    ca_ = make_cert({.common_name = "Vantorel Test CA", .ca = true}, ca_key_.get(), nullptr, nullptr);
    trust(pem_of(ca_.get()));
    leaf_key_ = make_key();
  }
  void TearDown() override {
    // The fixture owns each context that server() made; a test must not free one itself.
    for (SSL_CTX* s : servers_) SSL_CTX_free(s);
    if (saved_) ::setenv("SSL_CERT_FILE", saved_->c_str(), 1);
    else ::unsetenv("SSL_CERT_FILE");
    fs::remove_all(dir_);
  }
  // Replaces the whole bundle, it does not append: a test that still needs the test CA has to pass
  // its PEM again.
  void trust(const std::string& bundle) {
    const auto path = (dir_ / "roots.pem").string();
    // The temporary stream is closed at the end of this statement, so the bundle is completely on
    // disk before anything can read it.
    std::ofstream(path, std::ios::binary) << bundle;
    ::setenv("SSL_CERT_FILE", path.c_str(), 1);
  }
  // A server presenting a leaf of the test CA (or self-signed).
  SSL_CTX* server(const CertSpec& shape, bool self_signed = false) {
    // Without an issuer the leaf is signed by its own key, and so has no chain to a root in the
    // bundle.
    auto cert = self_signed ? make_cert(shape, leaf_key_.get(), nullptr, nullptr)
                            : make_cert(shape, leaf_key_.get(), ca_.get(), ca_key_.get());
    servers_.push_back(server_ctx(cert.get(), leaf_key_.get()));
    return servers_.back();
  }
  static TlsClientConfig config(TlsType type, bool accept_invalid) {
    // Throws where a test would use ASSERT, which works only in functions returning void;
    // GoogleTest reports the exception as a failure of the running test.
    auto c = tls_config_for(type, accept_invalid);
    if (!c) throw std::runtime_error(c.error().message());
    return std::move(*c);
  }

  fs::path dir_;
  // The value of SSL_CERT_FILE before the test; empty if there was none.
  std::optional<std::string> saved_;
  KeyPtr ca_key_, leaf_key_;
  CertPtr ca_;
  std::vector<SSL_CTX*> servers_;
};

// One leaf under the trusted CA serves all rows, so the chain is good each time and only the
// requested name can decide the outcome.
TEST_F(TlsConfigTest, NameRules) {
  // In "IP:::1" the first colon ends the tag and the address is "::1". The wildcard stands for
  // exactly one label: "a.wild.test" matches, "a.b.wild.test" does not.
  SSL_CTX* srv = server({.common_name = "cn.test",
                         .alt_names = "DNS:localhost,DNS:*.wild.test,DNS:f*.partial.test,"
                                      "IP:127.0.0.1,IP:::1"});
  struct {
    const char* name;
    bool library;
    bool native;
  } cases[] = {
      {"localhost", true, true},
      {"LOCALHOST", true, true},
      {"a.wild.test", true, true},
      {"a.b.wild.test", false, false},
      {"foo.partial.test", false, true},  // partial wildcards: the system service only
      {"127.0.0.1", true, true},
      {"::1", true, true},
      {"[::1]", true, true},
      {"127.0.0.2", false, false},
      {"cn.test", false, false},  // a certificate with DNS names is never matched by CN
      {"other.test", false, false},
  };
  auto library = config(TlsType::LibraryTls, false);
  auto native = config(TlsType::NativeTls, false);
  // The same two configurations make all 22 handshakes of the 11 rows, which also shows that
  // prepare() leaves nothing of one name behind for the next connection.
  for (const auto& c : cases) {
    const auto l = handshake(library, srv, c.name);
    EXPECT_EQ(l.ok, c.library) << "library " << c.name << ": " << l.error;
    const auto n = handshake(native, srv, c.name);
    EXPECT_EQ(n.ok, c.native) << "native " << c.name << ": " << n.error;
    if (!c.library) {
      EXPECT_TRUE(l.certificate_rejected) << c.name;
      EXPECT_TRUE(l.error.starts_with("certificate verify failed: ")) << l.error;
    }
  }
  // A host name and an IP literal are checked by different rules, and each has its own reason
  // text.
  const auto mismatch = handshake(library, srv, "other.test");
  EXPECT_EQ(mismatch.error, "certificate verify failed: hostname mismatch");
  EXPECT_EQ(handshake(library, srv, "127.0.0.2").error, "certificate verify failed: IP address mismatch");
}

// The leaf has no subjectAltName at all, the one case in which OpenSSL's default check turns to
// the common name. The final "other.test" shows that the common name is then really compared.
TEST_F(TlsConfigTest, CommonNameOnlyPassesTheSystemServiceAlone) {
  SSL_CTX* srv = server({.common_name = "localhost"});
  auto library = config(TlsType::LibraryTls, false);
  const auto refused = handshake(library, srv, "localhost");
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.certificate_rejected);
  EXPECT_EQ(refused.error, "certificate verify failed: hostname mismatch");
  auto native = config(TlsType::NativeTls, false);
  EXPECT_TRUE(handshake(native, srv, "localhost").ok);
  EXPECT_FALSE(handshake(native, srv, "other.test").ok);
}

TEST_F(TlsConfigTest, InvalidCertificates) {
  // Each row has a single defect. The first is valid from 7200 to 3600 seconds before now, so it
  // ran out an hour ago; the third has a good chain and only the wrong name.
  struct {
    const char* what;
    CertSpec shape;
    bool self_signed;
  } cases[] = {
      {"expired", {.common_name = "x", .alt_names = "DNS:localhost", .valid_from_s = -7200, .valid_until_s = -3600}, false},
      {"self-signed", {.common_name = "x", .alt_names = "DNS:localhost"}, true},
      {"other name", {.common_name = "x", .alt_names = "DNS:other.test"}, false},
  };
  auto library = config(TlsType::LibraryTls, false);
  auto native = config(TlsType::NativeTls, false);
  auto library_any = config(TlsType::LibraryTls, true);
  auto native_any = config(TlsType::NativeTls, true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SSL_CTX* srv = server(c.shape, c.self_signed);
    for (auto* verifying : {&library, &native}) {
      const auto r = handshake(*verifying, srv, "localhost");
      EXPECT_FALSE(r.ok);
      EXPECT_TRUE(r.certificate_rejected) << r.error;
    }
    EXPECT_TRUE(handshake(library_any, srv, "localhost").ok);
    // No row's certificate carries this name, so success means that the name was not checked
    // either.
    EXPECT_TRUE(handshake(library_any, srv, "whatever.test").ok);
    // The system service forgives the chain, never the name.
    const bool names_localhost = std::string_view(c.what) != "other name";
    // True for the expired and the self-signed row, whose leaves do carry "localhost".
    EXPECT_EQ(handshake(native_any, srv, "localhost").ok, names_localhost);
    const auto wrong = handshake(native_any, srv, "whatever.test");
    EXPECT_FALSE(wrong.ok);
    EXPECT_TRUE(wrong.certificate_rejected);
    // In the first two rows the chain is bad as well, yet the name must be the reported reason: a
    // forgiven chain error may not hide it.
    EXPECT_EQ(wrong.error, "certificate verify failed: hostname mismatch");
  }
}

TEST_F(TlsConfigTest, AcceptingInvalidLoadsNoRootsAndIsNeverACertificateFailure) {
  auto any = config(TlsType::LibraryTls, true);
  // The returned list still belongs to the store and must not be freed.
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(any.native_handle()))), 0);
  auto strict = config(TlsType::LibraryTls, false);
  EXPECT_GT(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(strict.native_handle()))),
            static_cast<int>(web_roots().size()));  // the web roots and the test CA
  // Every scheme of the list is offered, the SHA-1 ones despite the security level, and
  // a server signing with one of them is reached.
  SSL_CTX* sha1 = server({.common_name = "x", .alt_names = "DNS:localhost"});
  // Above level 0 OpenSSL refuses SHA-1 signatures, and the server could not sign with the scheme
  // set below.
  SSL_CTX_set_security_level(sha1, 0);
  // TLS 1.3 does not allow SHA-1 in handshake signatures, so the session has to stay at 1.2.
  SSL_CTX_set_max_proto_version(sha1, TLS1_2_VERSION);
  ASSERT_TRUE(SSL_CTX_set1_sigalgs_list(sha1, "ECDSA+SHA1"));
  const auto reached = handshake(any, sha1, "localhost");
  EXPECT_TRUE(reached.ok) << reached.error;
  EXPECT_EQ(reached.offered_schemes, 13);
  const auto strict_sha1 = handshake(strict, sha1, "localhost");
  EXPECT_FALSE(strict_sha1.ok);
  // This leaf is valid for "localhost"; the two sides merely share no signature scheme. Reporting
  // that as a rejected certificate would permit a retry that accepts invalid ones.
  EXPECT_FALSE(strict_sha1.certificate_rejected) << strict_sha1.error;
  // A server that speaks only TLS 1.1: refused by the library, and not for its certificate.
  SSL_CTX* old = server({.common_name = "x", .alt_names = "DNS:localhost"});
  SSL_CTX_set_security_level(old, 0);
  SSL_CTX_set_min_proto_version(old, TLS1_VERSION);
  SSL_CTX_set_max_proto_version(old, TLS1_1_VERSION);
  SSL_CTX_set_cipher_list(old, "DEFAULT:@SECLEVEL=0");
  // The configuration that accepts invalid certificates is included: it gives up verification, not
  // the minimum version.
  for (auto* c : {&any, &strict}) {
    const auto r = handshake(*c, old, "localhost");
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.certificate_rejected) << r.error;
    EXPECT_FALSE(r.error.empty());
  }
}

TEST_F(TlsConfigTest, RootLoadingErrorsAreAWarningOnly) {
  auto sink = std::make_shared<config::testing::CaptureSink>();
  log::install(*log::LogSpec::parse("trace"), {sink});
  // The good CA comes first and is followed by a block that is not base64, so one bundle gives
  // both a usable root and a loading error.
  trust(pem_of(ca_.get()) + "-----BEGIN CERTIFICATE-----\n%%%\n-----END CERTIFICATE-----\n");
  auto library = config(TlsType::LibraryTls, false);
  // Uninstalled before the assertions, so that an early return cannot leave the sink in place for
  // later tests.
  log::uninstall();
  const auto lines = sink->lines();
  // With the level at trace, a count of one also shows that building the configuration logs
  // nothing else.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("WARN qmz_common::verifier native root CA certificate loading errors: [\""))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with("\"]")) << lines[0];
  // The handshake succeeds only if the CA ahead of the broken block was still loaded.
  EXPECT_TRUE(handshake(library, server({.common_name = "x", .alt_names = "DNS:localhost"}), "localhost").ok);
}

TEST(ServerName, LibraryTakesDnsNamesAndIpLiterals) {
  struct {
    const char* name;
    bool valid;
    bool ip;
  } cases[] = {
      {"localhost", true, false}, {"a-b.example_x.com", true, false}, {"example.com.", true, false},
      {"127.0.0.1", true, true},  {"::1", true, true},                 {"[fe80::1]", true, true},
      {"", false, false},         {"bad name", false, false},          {"a..b", false, false},
      {"-a.test", false, false},  {"a-.test", false, false},           {"1.2.3.256", false, false},
      {"*.example.com", false, false}, {"[::1", false, false},         {"host:443", false, false},
  };
  for (const auto& c : cases) {
    const auto r = parse_server_name(c.name);
    EXPECT_EQ(r.has_value(), c.valid) << c.name;
    if (r) {
      EXPECT_EQ(r->is_ip, c.ip) << c.name;
    } else {
      EXPECT_EQ(r.error().message(), "invalid dns name");
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    }
  }
  EXPECT_EQ(parse_server_name("[::1]")->text, "::1");
  // A DNS label may have at most 63 characters; this one has 64.
  EXPECT_EQ(parse_server_name(std::string(64, 'a') + ".test").has_value(), false);
}

TEST_F(TlsConfigTest, PrepareSendsServerNameForHostsOnly) {
  auto library = config(TlsType::LibraryTls, false);
  auto native = config(TlsType::NativeTls, true);
  for (auto* c : {&library, &native}) {
    SSL* ssl = SSL_new(c->native_handle());
    ASSERT_TRUE(c->prepare(ssl, "localhost"));
    EXPECT_STREQ(SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name), "localhost");
    SSL_free(ssl);
    // A new session, because the name set by the first prepare() would still be there and the null
    // check would tell nothing.
    ssl = SSL_new(c->native_handle());
    ASSERT_TRUE(c->prepare(ssl, "[::1]"));
    EXPECT_EQ(SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name), nullptr);
    SSL_free(ssl);
  }
  SSL* ssl = SSL_new(library.native_handle());
  EXPECT_EQ(library.prepare(ssl, "bad name").error().message(), "invalid dns name");
  SSL_free(ssl);
  ssl = SSL_new(native.native_handle());
  EXPECT_FALSE(native.prepare(ssl, ""));
  SSL_free(ssl);
  EXPECT_FALSE(tls_config_for(TlsType::Plain, false));
}

// A session runs over any connected stream, another TLS session included: the
// built-in library to 127.0.0.1, then the system service to "localhost" inside it.
TEST_F(TlsConfigTest, TlsInsideTlsOverTcp) {
  namespace ip = asio::ip;
  using Outer = asio::ssl::stream<ip::tcp::socket>;
  using Inner = asio::ssl::stream<Outer&>;
  auto cert = make_cert({.common_name = "x", .alt_names = "DNS:localhost,IP:127.0.0.1"},
                        leaf_key_.get(), ca_.get(), ca_key_.get());
  // The asio context takes ownership of the SSL_CTX, so this one must not go into servers_ or it
  // would be freed twice.
  asio::ssl::context server_tls(server_ctx(cert.get(), leaf_key_.get()));
  asio::io_context io;
  // Port 0 lets the system choose a free port. The socket listens from here on, so the client may
  // connect before the server coroutine accepts.
  ip::tcp::acceptor acceptor(io, {ip::address_v4::loopback(), 0});
  asio::co_spawn(io, [&]() -> Task<void> {
    Outer outer(co_await acceptor.async_accept(asio::use_awaitable), server_tls);
    co_await outer.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    // Inner only refers to outer, which must therefore be declared first and outlive it.
    Inner inner(outer, server_tls);
    co_await inner.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    char echo[5];
    co_await asio::async_read(inner, asio::buffer(echo), asio::use_awaitable);
    co_await asio::async_write(inner, asio::buffer(echo), asio::use_awaitable);
  }, asio::detached);
  auto library = config(TlsType::LibraryTls, false);
  auto native = config(TlsType::NativeTls, false);
  // The coroutine uses the lambda's captures, and the lambda lives until the end of this full
  // expression; block_on has to finish within it.
  const Result<std::string> r = block_on(io, [&]() -> Task<Result<std::string>> {
    Outer outer(io, library.context());
    co_await outer.next_layer().async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    if (auto ok = co_await tls_client_handshake(outer, library, "127.0.0.1"); !ok)
      co_return std::unexpected(ok.error());
    Inner inner(outer, native.context());
    if (auto ok = co_await tls_client_handshake(inner, native, "localhost"); !ok)
      co_return std::unexpected(ok.error());
    // The length 5 leaves out the literal's terminating zero, matching the five bytes the server
    // reads and echoes.
    co_await asio::async_write(inner, asio::buffer("hello", 5), asio::use_awaitable);
    std::string got(5, '\0');
    co_await asio::async_read(inner, asio::buffer(got), asio::use_awaitable);
    co_return got;
  }());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "hello");
}

// The handshake of a stream is bound by a deadline like any other operation: a peer
// that accepts and never answers costs one deadline.
TEST(TlsClientHandshake, SilentPeerMeetsTheDeadline) {
  namespace ip = asio::ip;
  asio::io_context io;
  // Nothing ever calls accept: the system completes the TCP connection from the listen queue, so
  // the connect succeeds and only the handshake hangs.
  ip::tcp::acceptor silent(io, {ip::address_v4::loopback(), 0});
  auto config = tls_client_config(true);
  ASSERT_TRUE(config);
  const auto started = SteadyClock::now();
  const Result<> r = block_on(io, [&]() -> Task<Result<>> {
    asio::ssl::stream<ip::tcp::socket> stream(io, config->context());
    co_await stream.next_layer().async_connect(silent.local_endpoint(), asio::use_awaitable);
    // The 200 ms cover the handshake alone; the connect above is outside the deadline.
    co_return co_await timeout_after_ms(tls_client_handshake(stream, *config, "localhost"), 200);
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "deadline has elapsed");
  // Far more than 200 ms, to leave room for a slow machine.
  EXPECT_LT(SteadyClock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace qmz_common::tls
