// Test helpers of the TLS configurations: certificates made on the spot with
// OpenSSL, and a TLS server session that a client session handshakes with in memory
// (a BIO pair, no socket).
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/ssl/error.hpp>

#include "libs/qmz_common/src/tls/tls_config.h"

namespace qmz_common::tls::testing {

struct KeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const noexcept { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

inline KeyPtr make_key() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) throw std::runtime_error("key generation failed");
  return key;
}

struct CertSpec {
  std::string common_name;
  std::string alt_names;  // "DNS:localhost,IP:127.0.0.1"; empty: no extension
  bool ca = false;
  long valid_from_s = -3600;  // relative to now
  long valid_until_s = 86400;
};

// A certificate for `key`, signed by `issuer_key` under `issuer` (self-signed when
// issuer is null).
inline CertPtr make_cert(const CertSpec& shape, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  static long serial = 1;
  CertPtr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), shape.valid_from_s);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), shape.valid_until_s);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(shape.common_name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    if (!ext) throw std::runtime_error("extension " + value);
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  };
  add(NID_basic_constraints, shape.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add(NID_key_usage, shape.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  add(NID_subject_key_identifier, "hash");
  if (issuer) add(NID_authority_key_identifier, "keyid");
  if (!shape.ca) add(NID_ext_key_usage, "serverAuth");
  if (!shape.alt_names.empty()) add(NID_subject_alt_name, shape.alt_names);
  if (!X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()))
    throw std::runtime_error("signing failed");
  return cert;
}

inline std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// A server context presenting `cert` (and `chain` after it) with `key`.
inline SSL_CTX* server_ctx(X509* cert, EVP_PKEY* key, X509* chain = nullptr) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  if (chain) {
    X509_up_ref(chain);
    SSL_CTX_add_extra_chain_cert(ctx, chain);
  }
  return ctx;
}

struct HandshakeOutcome {
  bool ok = false;
  bool certificate_rejected = false;
  std::string error;  // tls_handshake_error's text, or prepare()'s
  int offered_schemes = 0;  // signature schemes of the client's hello, as the server read them
};

// A client session of `config` for `server_name` against a server session of
// `server`, in memory, until the client is done.
inline HandshakeOutcome handshake(TlsClientConfig& config, SSL_CTX* server, std::string_view server_name) {
  SSL* client = SSL_new(config.native_handle());
  SSL* srv = SSL_new(server);
  BIO *client_bio = nullptr, *server_bio = nullptr;
  BIO_new_bio_pair(&client_bio, 0, &server_bio, 0);
  SSL_set_bio(client, client_bio, client_bio);
  SSL_set_bio(srv, server_bio, server_bio);
  SSL_set_connect_state(client);
  SSL_set_accept_state(srv);
  HandshakeOutcome out;
  if (auto ready = config.prepare(client, server_name); !ready) {
    out.error = ready.error().message();
  } else {
    ERR_clear_error();
    for (int round = 0; round < 50; ++round) {
      const int rc = SSL_do_handshake(client);
      if (rc == 1) {
        out.ok = true;
        break;
      }
      const int why = SSL_get_error(client, rc);
      if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) {
        const unsigned long code = ERR_get_error();
        const boost::system::error_code ec =
            code ? boost::system::error_code(static_cast<int>(code), boost::asio::error::get_ssl_category())
                 : boost::system::error_code(boost::asio::ssl::error::stream_truncated);
        out.error = tls_handshake_error(ec, client).message();
        out.certificate_rejected = certificate_verification_failed(client);
        break;
      }
      SSL_do_handshake(srv);  // the server's failures show on the client's side
    }
    out.offered_schemes = SSL_get_sigalgs(srv, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
    ERR_clear_error();
  }
  SSL_free(client);
  SSL_free(srv);
  return out;
}

}  // namespace qmz_common::tls::testing
