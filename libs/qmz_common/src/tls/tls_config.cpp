#include "libs/qmz_common/src/tls/tls_config.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/ssl/error.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "libs/port/trust_store/trust_store.h"
#include "libs/qmz_common/src/log/log.h"
#include "libs/qmz_common/src/tls/web_roots.h"

namespace qmz_common::tls {

namespace {

constexpr const char* kVerifierTarget = "qmz_common::verifier";

// What the verifier accepting invalid certificates offers: RSA PKCS#1 with SHA-1,
// SHA-256, SHA-384, SHA-512; ECDSA with SHA-1 and the three curve pairs; RSA-PSS with
// SHA-256, SHA-384, SHA-512; Ed25519; Ed448.
constexpr const char* kAnySignatureSchemes =
    "rsa_pkcs1_sha1:rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512:"
    "ECDSA+SHA1:ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384:ecdsa_secp521r1_sha512:"
    "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:ed25519:ed448";

using SecurityCallback = int (*)(const SSL*, const SSL_CTX*, int, int, int, void*, void*);

// OpenSSL's own security policy, as found on a fresh context.
SecurityCallback default_security_policy(SSL_CTX* fresh) {
  static const SecurityCallback policy = SSL_CTX_get_security_callback(fresh);
  return policy;
}

// The security level (2 on Debian) would strike the SHA-1 schemes from the list:
// every signature scheme of the list stands, everything else is OpenSSL's policy.
int allow_listed_schemes(const SSL* ssl, const SSL_CTX* ctx, int op, int bits, int nid, void* other,
                         void* ex) {
  if ((op & SSL_SECOP_OTHER_TYPE) == SSL_SECOP_OTHER_SIGALG) return 1;
  return default_security_policy(nullptr)(ssl, ctx, op, bits, nid, other, ex);
}

struct CtxFree {
  void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
struct StoreFree {
  void operator()(X509_STORE* s) const noexcept { X509_STORE_free(s); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

// OpenSSL's most recent error as text; the queue is left empty.
std::string openssl_error(std::string_view doing) {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  return fmt::format("{}: {}", doing, reason ? reason : "unknown error");
}

// The built-in roots, parsed once for the process (left alive on purpose).
const std::vector<X509*>& builtin_roots() {
  static const auto& roots = *new std::vector<X509*>([] {
    std::vector<X509*> out;
    for (const WebRoot& root : web_roots()) {
      BIO* bio = BIO_new_mem_buf(root.pem.data(), static_cast<int>(root.pem.size()));
      if (!bio) continue;
      if (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.push_back(cert);
      BIO_free(bio);
    }
    ERR_clear_error();
    return out;
  }());
  return roots;
}

// Adds the system's roots that parse as certificates; gives the loader's errors.
std::vector<std::string> add_system_roots(X509_STORE* store) {
  auto system = port::load_system_root_certificates();
  for (const auto& der : system.certificates) {
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert && p == der.data() + der.size()) X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  ERR_clear_error();
  return std::move(system.errors);
}

Result<CtxPtr> new_client_ctx() {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail(openssl_error("TLS context"));
  return ctx;
}

// The system service accepting invalid certificates: every chain error is forgiven
// (and cleared, so the session's verify result stays "ok"); a certificate that does
// not name the host is still refused.
int forgive_chain_errors(int ok, X509_STORE_CTX* store) {
  if (ok) return 1;
  switch (X509_STORE_CTX_get_error(store)) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return 0;
    default:
      X509_STORE_CTX_set_error(store, X509_V_OK);
      return 1;
  }
}

bool valid_dns_name(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::string_view label;
  while (true) {
    const auto dot = name.find('.');
    label = name.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label) {
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!alnum && c != '-' && c != '_') return false;
    }
    if (dot == name.npos) break;
    name.remove_prefix(dot + 1);
  }
  // "1.2.3.256" is a broken address, not a host name.
  return !std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An IP literal, brackets of IPv6 removed; none for anything else.
std::optional<std::string> ip_literal(std::string_view name) {
  std::string text(name);
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1)
    return text;
  return std::nullopt;
}

}  // namespace

Result<ServerName> parse_server_name(std::string_view name) {
  if (auto ip = ip_literal(name)) return ServerName{std::move(*ip), true};
  if (!valid_dns_name(name)) return fail(ErrorKind::InvalidInput, "invalid dns name");
  return ServerName{std::string(name), false};
}

TlsClientConfig::TlsClientConfig(TlsType type, bool accept_invalid, SSL_CTX* owned)
    : type_(type), accept_invalid_(accept_invalid), context_(owned) {}

Result<> TlsClientConfig::prepare(SSL* ssl, std::string_view server_name) const {
  ServerName name;
  if (type_ == TlsType::LibraryTls) {
    auto parsed = parse_server_name(server_name);
    if (!parsed) return std::unexpected(parsed.error());
    name = std::move(*parsed);
  } else if (auto ip = ip_literal(server_name)) {
    name = {std::move(*ip), true};
  } else {
    // An empty name would switch the host-name check off.
    if (server_name.empty()) return fail(ErrorKind::InvalidInput, "empty server name");
    name = {std::string(server_name), false};
  }
  if (!name.is_ip && !SSL_set_tlsext_host_name(ssl, name.text.c_str()))
    return fail(ErrorKind::InvalidInput, openssl_error("server name"));
  // The built-in library accepting invalid certificates checks no name either.
  if (type_ == TlsType::LibraryTls && accept_invalid_) return {};
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (type_ == TlsType::LibraryTls)
    X509_VERIFY_PARAM_set_hostflags(
        param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int set = name.is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.text.c_str())
                             : X509_VERIFY_PARAM_set1_host(param, name.text.data(), name.text.size());
  if (!set) return fail(ErrorKind::InvalidInput, openssl_error("server name"));
  return {};
}

Result<> apply_library_tls(SSL_CTX* c, bool accept_invalid) {
  if (!SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION))
    return fail(openssl_error("TLS versions"));
  if (accept_invalid) {
    // The context's own store stays empty: no roots.
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    if (!SSL_CTX_set1_sigalgs_list(c, kAnySignatureSchemes))
      return fail(openssl_error("signature schemes"));
    if (default_security_policy(c)) SSL_CTX_set_security_callback(c, allow_listed_schemes);
  } else {
    StorePtr store(X509_STORE_new());
    if (!store) return fail(openssl_error("root store"));
    for (X509* root : builtin_roots()) X509_STORE_add_cert(store.get(), root);
    if (const auto errors = add_system_roots(store.get()); !errors.empty())
      LOG_WARN(kVerifierTarget, "native root CA certificate loading errors: {}", errors);
    SSL_CTX_set_cert_store(c, store.release());
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  }
  return {};
}

namespace {

int rejected_record_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

bool has_ip_alt_name(X509* leaf) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return false;
  bool found = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i)
    found = sk_GENERAL_NAME_value(names, i)->type == GEN_IPADD;
  GENERAL_NAMES_free(names);
  return found;
}

// The strict names on the session's SNI name. A session without one addresses an IP
// literal: its leaf must carry IP subjectAltNames, so that the caller's own address
// check never falls back to the subject's common name.
int strict_names_verify(int ok, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ok && ssl && X509_STORE_CTX_get_error_depth(store) == 0) {
    X509* leaf = X509_STORE_CTX_get_current_cert(store);
    const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (sni && *sni) {
      if (X509_check_host(leaf, sni, std::strlen(sni),
                          X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                          nullptr) != 1) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
        ok = 0;
      }
    } else if (!has_ip_alt_name(leaf)) {
      X509_STORE_CTX_set_error(store, X509_V_ERR_IP_ADDRESS_MISMATCH);
      ok = 0;
    }
  }
  if (!ok && ssl) {
    auto* rejected =
        static_cast<std::atomic<bool>*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), rejected_record_index()));
    if (rejected) rejected->store(true);
  }
  return ok;
}

}  // namespace

Result<> install_library_verification(SSL_CTX* ctx, std::atomic<bool>* rejected) {
  if (auto applied = apply_library_tls(ctx, false); !applied) return applied;
  SSL_CTX_set_ex_data(ctx, rejected_record_index(), rejected);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, strict_names_verify);
  return {};
}

Result<TlsClientConfig> tls_client_config(bool accept_invalid) {
  auto ctx = new_client_ctx();
  if (!ctx) return std::unexpected(ctx.error());
  if (auto applied = apply_library_tls(ctx->get(), accept_invalid); !applied)
    return std::unexpected(applied.error());
  return TlsClientConfig(TlsType::LibraryTls, accept_invalid, ctx->release());
}

Result<TlsClientConfig> native_tls_config(bool accept_invalid) {
  auto ctx = new_client_ctx();
  if (!ctx) return std::unexpected(ctx.error());
  SSL_CTX* c = ctx->get();
  // The service's own store; what it cannot read leaves it with fewer roots.
  add_system_roots(SSL_CTX_get_cert_store(c));
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, accept_invalid ? forgive_chain_errors : nullptr);
  return TlsClientConfig(TlsType::NativeTls, accept_invalid, ctx->release());
}

Result<TlsClientConfig> tls_config_for(TlsType type, bool accept_invalid) {
  switch (type) {
    case TlsType::LibraryTls: return tls_client_config(accept_invalid);
    case TlsType::NativeTls: return native_tls_config(accept_invalid);
    case TlsType::Plain: break;
  }
  return fail(ErrorKind::InvalidInput, "no TLS configuration for TlsType::Plain");
}

bool certificate_verification_failed(const SSL* ssl) noexcept {
  return ssl && (SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) &&
         SSL_get_verify_result(ssl) != X509_V_OK;
}

Error tls_handshake_error(const boost::system::error_code& ec, const SSL* ssl) {
  if (certificate_verification_failed(ssl))
    return Error(ErrorKind::InvalidData,
                 fmt::format("certificate verify failed: {}",
                             X509_verify_cert_error_string(SSL_get_verify_result(ssl))));
  if (ec.category() == asio::error::get_ssl_category()) {
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    return Error(ErrorKind::Other, reason ? reason : ec.message());
  }
  if (ec == asio::ssl::error::stream_truncated)
    return Error(ErrorKind::UnexpectedEof, "the peer closed the connection during the TLS handshake");
  return error_from(ec);
}

}  // namespace qmz_common::tls
