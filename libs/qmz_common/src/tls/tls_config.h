// Client configurations of the two TLS back-ends, both on OpenSSL, for a TLS client
// session over any connected byte stream (asio::ssl::stream over a TCP socket, a
// proxy tunnel, or another TLS stream).
//
// - `LibraryTls` (tls_client_config): the built-in web roots plus the roots the
//   system trusts, TLS 1.2 or later, strict names: a subjectAltName must name the
//   host (the subject's common name is never read, no partial wildcards such as
//   "f*.example.com"), an IP literal only against IP addresses. Accepting invalid
//   certificates: no roots, no verification at all, thirteen signature schemes.
// - `NativeTls` (native_tls_config): the system TLS service: the system's roots and
//   OpenSSL's default checks (the common name still serves a certificate without DNS
//   names). Accepting invalid certificates ignores every chain error (issuer,
//   expiry, self-signed) but still requires the certificate to name the host.
//
// A configuration serves any number of connections. Per connection, prepare() sets
// the server name (SNI for host names only, never for IP literals) and the name the
// certificate must carry; tls_client_handshake() does that and the handshake. After
// a failed handshake, certificate_verification_failed() tells a rejected server
// certificate apart from every other failure (refused, reset, protocol errors): only
// the former may lead to a retry that accepts invalid certificates.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "libs/qmz_common/src/error/error.h"
#include "libs/qmz_common/src/helpers/async.h"
#include "libs/qmz_common/src/tls/tls_cache.h"

namespace qmz_common::tls {

struct ServerName {
  std::string text;  // an IPv6 literal without its brackets
  bool is_ip = false;
};

// A valid DNS name (labels of letters, digits, '-' and '_', a final label that is not
// all digits, an optional final dot) or an IP literal ("[::1]" and "::1" alike);
// otherwise "invalid dns name" (InvalidInput).
Result<ServerName> parse_server_name(std::string_view name);

class TlsClientConfig {
 public:
  TlsClientConfig(TlsClientConfig&&) noexcept = default;
  TlsClientConfig& operator=(TlsClientConfig&&) noexcept = default;

  TlsType type() const noexcept { return type_; }
  bool accept_invalid() const noexcept { return accept_invalid_; }
  // What asio::ssl::stream and Beast are constructed with; each stream takes its own
  // reference to the OpenSSL context, so the configuration may go before the stream.
  asio::ssl::context& context() noexcept { return context_; }
  SSL_CTX* native_handle() noexcept { return context_.native_handle(); }

  // Per-connection set-up of a session made from this configuration, before its
  // handshake. `server_name`: a host name or an IP literal. The built-in library
  // refuses a name that is neither ("invalid dns name"); the system service only
  // an empty one.
  Result<> prepare(SSL* ssl, std::string_view server_name) const;

 private:
  friend Result<TlsClientConfig> tls_client_config(bool);
  friend Result<TlsClientConfig> native_tls_config(bool);
  TlsClientConfig(TlsType type, bool accept_invalid, SSL_CTX* owned);

  TlsType type_;
  bool accept_invalid_;
  asio::ssl::context context_;
};

// The built-in library's set-up on a context made elsewhere (an HTTP client
// library's): TLS 1.2 or later and, verifying, the built-in and system roots; or,
// accepting invalid certificates, no roots, no verification, the thirteen schemes.
Result<> apply_library_tls(SSL_CTX* ctx, bool accept_invalid);
// The verifying set-up above plus the strict names, applied to each session's SNI
// name by the verify callback (a session without SNI addresses an IP literal, whose
// leaf must then carry IP subjectAltNames for the caller's own address check). Every
// refused server certificate sets `*rejected` when it is given; it must outlive the
// context's sessions.
Result<> install_library_verification(SSL_CTX* ctx, std::atomic<bool>* rejected);

// The built-in TLS library's configuration. Problems reading the system's roots only
// produce the warn line "native root CA certificate loading errors: [...]" (target
// qmz_common::verifier); an error means the context itself could not be made.
Result<TlsClientConfig> tls_client_config(bool accept_invalid);
// The system TLS service's configuration.
Result<TlsClientConfig> native_tls_config(bool accept_invalid);
// One of the two by type; Plain is an error (it has no TLS).
Result<TlsClientConfig> tls_config_for(TlsType type, bool accept_invalid);

// The session's handshake failed because the server certificate was rejected by a
// verifying configuration (its verify result is not "ok").
bool certificate_verification_failed(const SSL* ssl) noexcept;

// The error of a failed handshake, readable: a rejected certificate as
// "certificate verify failed: {reason}" (InvalidData), a TLS protocol failure by
// OpenSSL's reason ("wrong version number", "tlsv1 alert handshake failure", ...),
// anything else as the runtime's error (reset, end of file, ...).
Error tls_handshake_error(const boost::system::error_code& ec, const SSL* ssl);

// prepare() and the client handshake over `stream`, which must have been made from
// `config`'s context().
template <class Next>
Task<Result<>> tls_client_handshake(asio::ssl::stream<Next>& stream, const TlsClientConfig& config,
                                    std::string_view server_name) {
  if (auto ready = config.prepare(stream.native_handle(), server_name); !ready) co_return ready;
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client,
                                              asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(tls_handshake_error(ec, stream.native_handle()));
  co_return Result<>{};
}

}  // namespace qmz_common::tls
