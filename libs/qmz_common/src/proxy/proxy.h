// Proxy settings and the HTTP CONNECT tunnel.
//
// parse_proxy_url reads the proxy URL of the setting: "http" and "https" give the
// proxy's host and port text as the normalised URL has them; "socks5" (also any
// value that is no URL, tried again with "socks5://" in front) gives a socket
// address, a host name being resolved at once (port 1080 by default). Credentials
// of the URL are percent-decoded as they are read, so the proxy is sent what they
// spell (Basic, RFC 1929). A URL without a host is reported with its password masked.
//
// http_connect_tunnel sends "CONNECT host:port" (with Basic credentials when set)
// and reads the reply through an 8192-byte buffer, holding at most 4097 bytes of
// header; bytes after the reply's empty line are the tunnel's first bytes. Tunnel
// targets must be an IP socket address or a printable host name with a port.
//
// Errors are ProxyError values with their fixed texts (log target
// "qmz_common::proxy").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "libs/qmz_common/src/error/error.h"
#include "libs/qmz_common/src/helpers/async.h"
#include "libs/qmz_common/src/proxy/url.h"
#include "libs/qmz_common/src/tcp/byte_stream.h"
#include "libs/qmz_common/src/tcp/tcp.h"

namespace qmz_common {

struct ProxyAuth {
  std::string username;  // as the setting spells it (a URL's part percent-decoded)
  std::string password;
};

struct ProxyServer {
  enum class Kind { Http, Https, Socks5 };
  Kind kind = Kind::Http;
  std::string address;     // Http, Https: "host[:port]" of the normalised URL
  TcpEndpoint socks_addr;  // Socks5
  std::optional<ProxyAuth> auth;
};

struct Proxy {
  ProxyServer server;
  std::uint64_t timeout_ms = 0;
};

class ProxyError {
 public:
  enum class Kind {
    IoError,
    TargetParseError,
    HttpParseError,
    MaximumResponseHeaderLengthExceeded,
    EndOfFile,
    UrlBadScheme,
    UrlParseScheme,
    NoHttpCode,
    HttpCode200,
    AddressResolutionFailed,
    NativeTlsError,
  };

  static ProxyError io(Error e) { return ProxyError(Kind::IoError, std::move(e)); }
  static ProxyError target_parse(std::string text) { return ProxyError(Kind::TargetParseError, std::move(text)); }
  static ProxyError http_parse(std::string text) { return ProxyError(Kind::HttpParseError, std::move(text)); }
  static ProxyError header_too_long(std::size_t n) {
    return ProxyError(Kind::MaximumResponseHeaderLengthExceeded, std::uint64_t{n});
  }
  static ProxyError end_of_file() { return ProxyError(Kind::EndOfFile, std::monostate{}); }
  static ProxyError bad_scheme(std::string text) { return ProxyError(Kind::UrlBadScheme, std::move(text)); }
  static ProxyError url_parse(UrlError e) { return ProxyError(Kind::UrlParseScheme, e); }
  static ProxyError no_http_code() { return ProxyError(Kind::NoHttpCode, std::monostate{}); }
  static ProxyError http_code(std::uint16_t code) { return ProxyError(Kind::HttpCode200, std::uint64_t{code}); }
  static ProxyError resolution_failed(std::string address) {
    return ProxyError(Kind::AddressResolutionFailed, std::move(address));
  }
  static ProxyError native_tls(std::string text) { return ProxyError(Kind::NativeTlsError, std::move(text)); }

  Kind kind() const noexcept { return kind_; }
  std::string display() const;
  // The kind's name, with what it carries in its debug form in parentheses.
  std::string debug() const;
  // As an error of the stream operations: an I/O error keeps its kind.
  Error to_error() const;

  // What the kind carries.
  const Error* io_error() const noexcept { return std::get_if<Error>(&payload_); }
  const std::string* text() const noexcept { return std::get_if<std::string>(&payload_); }
  std::optional<std::uint64_t> number() const noexcept;
  std::optional<UrlError> url_error() const noexcept;

 private:
  using Payload = std::variant<std::monostate, Error, std::string, std::uint64_t, UrlError>;
  ProxyError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  Payload payload_;
};

template <class T>
using ProxyResult = std::expected<T, ProxyError>;

// Synchronous; a SOCKS5 host name is resolved by the system resolver now.
ProxyResult<Proxy> parse_proxy_url(std::string_view url, std::uint64_t timeout_ms);
void set_proxy_auth(Proxy& proxy, std::string username, std::string password);
ProxyResult<std::string> proxy_address_text(const Proxy& proxy);
ProxyResult<std::string> proxy_host_text(const Proxy& proxy);
// The proxy's first socket address (resolution on the resolver pool).
Task<ProxyResult<TcpEndpoint>> resolve_proxy_addrs(const Proxy& proxy);
// A connection from `local` to the proxy within the proxy's time-out, TCP_NODELAY on.
Task<Result<asio::ip::tcp::socket>> connect_to_proxy(const Proxy& proxy, TcpEndpoint proxy_addr,
                                                     TcpEndpoint local);

// Where the proxy connects the tunnel to.
struct TunnelTarget {
  std::variant<TcpEndpoint, std::pair<std::string, std::uint16_t>> to;
};
// The target text read by the SOCKS5 address rule: a literal socket address, else
// "host:port" split at the last ":" (port 0 to 65535, optional "+"; host at most 255
// bytes, none below 0x21 and no 0x7F). Errors: "Target address is invalid: invalid
// address format" or "... overlong domain" (TargetParseError).
ProxyResult<TunnelTarget> tunnel_target_from(std::string_view text);
std::pair<std::string, std::uint16_t> target_host_port(const TunnelTarget& target);
std::string build_connect_request(const Proxy& proxy, std::string_view host, std::uint16_t port);

inline constexpr std::size_t kMaxConnectReplyHeader = 4096;
inline constexpr std::size_t kMaxConnectReplyFields = 16;
// Without a deadline of its own: callers bound it with the proxy's time-out.
Task<ProxyResult<std::unique_ptr<ByteStream>>> http_connect_tunnel(std::unique_ptr<ByteStream> stream,
                                                                   const Proxy& proxy,
                                                                   const TunnelTarget& target);

// The HTTP/1.x status of a complete reply header (16 fields at most); the error
// text names what is malformed. No code at all: none.
std::expected<std::optional<std::uint16_t>, std::string> parse_http_status(std::string_view header);

// The IPv6 address that the DNS echo domain of the build maps the address's IP to
// (a DNS64 network turns the IPv4 answer into IPv6), with the address's port.
Task<Result<TcpEndpoint>> ipv6_via_dns_echo(TcpEndpoint addr);

}  // namespace qmz_common
