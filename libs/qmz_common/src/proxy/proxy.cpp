/*
 * Turns a proxy setting into a Proxy, connects to it and negotiates an HTTP CONNECT tunnel over
 * any ByteStream. parse_proxy_url fills the Proxy that the address helpers, resolve_proxy_addrs
 * and connect_to_proxy read; for HTTP kinds the stored address is parsed again on each use, while
 * SOCKS5 already holds a socket address. http_connect_tunnel then writes the request from
 * build_connect_request, collects the reply header line by line and lets parse_http_status judge
 * it. Failures are ProxyError values, which to_error turns into the plain Error of the stream
 * layer.
 */
#include "libs/qmz_common/src/proxy/proxy.h"

#include <fmt/format.h>

#include "build_settings.h"
#include "libs/qmz_common/src/helpers/base64.h"
#include "libs/qmz_common/src/helpers/utf8.h"
#include "libs/qmz_common/src/log/log.h"

namespace qmz_common {

namespace {

constexpr const char* kLog = "qmz_common::proxy";
using asio::ip::tcp;

std::string_view kind_name(ProxyError::Kind k) noexcept {
  using K = ProxyError::Kind;
  switch (k) {
    case K::IoError: return "IoError";
    case K::TargetParseError: return "TargetParseError";
    case K::HttpParseError: return "HttpParseError";
    case K::MaximumResponseHeaderLengthExceeded: return "MaximumResponseHeaderLengthExceeded";
    case K::EndOfFile: return "EndOfFile";
    case K::UrlBadScheme: return "UrlBadScheme";
    case K::UrlParseScheme: return "UrlParseScheme";
    case K::NoHttpCode: return "NoHttpCode";
    case K::HttpCode200: return "HttpCode200";
    case K::AddressResolutionFailed: return "AddressResolutionFailed";
    case K::NativeTlsError: return "NativeTlsError";
  }
  return "Unknown";
}

std::string_view error_kind_name(ErrorKind k) noexcept {
  switch (k) {
    case ErrorKind::Other: return "Other";
    case ErrorKind::InvalidData: return "InvalidData";
    case ErrorKind::InvalidInput: return "InvalidInput";
    case ErrorKind::WriteZero: return "WriteZero";
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::PermissionDenied: return "PermissionDenied";
    case ErrorKind::AlreadyExists: return "AlreadyExists";
    case ErrorKind::TimedOut: return "TimedOut";
    case ErrorKind::UnexpectedEof: return "UnexpectedEof";
    case ErrorKind::ConnectionRefused: return "ConnectionRefused";
    case ErrorKind::ConnectionReset: return "ConnectionReset";
    case ErrorKind::BrokenPipe: return "BrokenPipe";
    case ErrorKind::AddrInUse: return "AddrInUse";
    case ErrorKind::Interrupted: return "Interrupted";
    case ErrorKind::WouldBlock: return "WouldBlock";
    case ErrorKind::Unsupported: return "Unsupported";
  }
  return "Other";
}

// A text in its debug form: quoted, with quotes, backslashes and controls escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  // Read as unsigned so that bytes from 0x80 up are not taken for controls; they are copied
  // unchanged, which keeps UTF-8 text intact.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// What stands between the scheme's ":" (and "//") and the last "@" is a secret.
std::string mask_credentials(std::string text) {
  // With "mailto:user:pw@host" the first colon is at 6, so the cut starts at 7 and the result is
  // "mailto:***@host".
  const auto colon = text.find(':');
  if (colon == std::string::npos) return text;
  std::size_t from = colon + 1;
  if (text.compare(from, 2, "//") == 0) from += 2;
  // Searching from the end covers a password that itself contains "@". An "@" before the cut, as
  // in "a@b:c", leaves the text unchanged.
  const auto at = text.rfind('@');
  if (at == std::string::npos || at < from) return text;
  return text.substr(0, from) + "***" + text.substr(at);
}

// Recognises IPv6 only in brackets, the form a URL host has; a bare "::1" is tried as IPv4 and
// gives none, as a host name does.
std::optional<asio::ip::address> ip_of_host(std::string_view host) {
  boost::system::error_code ec;
  if (host.starts_with('[') && host.ends_with(']')) {
    auto v6 = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (ec) return std::nullopt;
    return asio::ip::address(v6);
  }
  auto v4 = asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return std::nullopt;
  return asio::ip::address(v4);
}

struct HttpAddress {
  std::string host;  // as the URL serialises it (IPv6 in brackets)
  std::uint16_t port;
};

// For the Http and Https kinds only; callers deal with Socks5 first, since its address is in
// socks_addr.
ProxyResult<HttpAddress> http_address(const Proxy& proxy) {
  const bool https = proxy.server.kind == ProxyServer::Kind::Https;
  // The stored address is only "host[:port]", so the scheme is put back in front before it can be
  // parsed as a URL.
  const auto parsed = parse_url((https ? "https://" : "http://") + proxy.server.address);
  if (!parsed.url) return std::unexpected(ProxyError::url_parse(parsed.error));
  if (!parsed.url->host) return std::unexpected(ProxyError::url_parse(UrlError::EmptyHost));
  // A port missing from the setting is filled in here: 443 for Https, 80 for Http.
  return HttpAddress{*parsed.url->host, parsed.url->port.value_or(https ? 443 : 80)};
}

}  // namespace

std::optional<std::uint64_t> ProxyError::number() const noexcept {
  if (auto* n = std::get_if<std::uint64_t>(&payload_)) return *n;
  return std::nullopt;
}

std::optional<UrlError> ProxyError::url_error() const noexcept {
  if (auto* e = std::get_if<UrlError>(&payload_)) return *e;
  return std::nullopt;
}

// Dereferences the payload without a check. This holds because the constructor is private and each
// factory pairs its kind with one payload type; a new kind needs a matching factory and a case
// here.
std::string ProxyError::display() const {
  switch (kind_) {
    case Kind::IoError: return "IO Error: " + io_error()->message();
    case Kind::TargetParseError: return "Target parse error: " + *text();
    case Kind::HttpParseError: return "HTTP parse error: " + *text();
    case Kind::MaximumResponseHeaderLengthExceeded:
      return fmt::format("The maximum response header length is exceeded: {}", *number());
    case Kind::EndOfFile: return "The end of file is reached";
    case Kind::UrlBadScheme: return "The url is error: " + *text();
    case Kind::UrlParseScheme:
      return "The url parse error: " + std::string(url_error_text(*url_error()));
    case Kind::NoHttpCode: return "No HTTP code was found in the response";
    // The kind's name notwithstanding, the number is the code that was received instead of 200,
    // for example 407.
    case Kind::HttpCode200: return fmt::format("The HTTP code is not equal 200: {}", *number());
    case Kind::AddressResolutionFailed: return "The proxy address resolution failed: " + *text();
    case Kind::NativeTlsError: return "The native tls error: " + *text();
  }
  return "proxy error";
}

// Goes by the type of the payload, not by the kind, so a kind without a payload prints its name
// alone: "EndOfFile", but "HttpCode200(407)".
std::string ProxyError::debug() const {
  std::string out(kind_name(kind_));
  if (const Error* e = io_error()) {
    out += fmt::format("(Error {{ kind: {}, message: {} }})", error_kind_name(e->kind()),
                       quoted(e->message()));
  } else if (const std::string* t = text()) {
    out += "(" + quoted(*t) + ")";
  } else if (auto n = number()) {
    out += fmt::format("({})", *n);
  } else if (auto u = url_error()) {
    out += "(" + std::string(url_error_name(*u)) + ")";
  }
  return out;
}

// Only an I/O error has a kind and a system code to hand on; the others are reduced to their
// display text.
Error ProxyError::to_error() const {
  if (const Error* e = io_error()) return Error(e->kind(), display(), e->os_code());
  return Error(display());
}

// When both parses fail, the error of the second one is returned. Credentials are stored only with
// a non-empty password; a URL with just a user name sets none.
ProxyResult<Proxy> parse_proxy_url(std::string_view text, std::uint64_t timeout_ms) {
  auto parsed = parse_url(text);
  if (!parsed.url) {
    parsed = parse_url("socks5://" + std::string(text));
    if (!parsed.url) return std::unexpected(ProxyError::url_parse(parsed.error));
  }
  const Url& url = *parsed.url;
  // A text that did parse is not tried again as SOCKS5, so one without a host ends here.
  if (!url.host) return std::unexpected(ProxyError::bad_scheme(mask_credentials(url.href())));
  Proxy proxy;
  proxy.timeout_ms = timeout_ms;
  if (url.scheme == "http" || url.scheme == "https") {
    proxy.server.kind = url.scheme == "http" ? ProxyServer::Kind::Http : ProxyServer::Kind::Https;
    proxy.server.address = *url.host;
    // The port is stored only if the URL has one; http_address supplies the default later.
    if (url.port) proxy.server.address += ":" + std::to_string(*url.port);
  } else if (url.scheme == "socks5") {
    proxy.server.kind = ProxyServer::Kind::Socks5;
    if (url.host->empty()) return std::unexpected(ProxyError::url_parse(UrlError::EmptyHost));
    const std::uint16_t port = url.port.value_or(1080);
    if (auto ip = ip_of_host(*url.host)) {
      proxy.server.socks_addr = TcpEndpoint(*ip, port);
    } else {
      // Blocks the calling thread until the resolver answers, so this must not run where waiting
      // would stall other work.
      auto found = resolve_host_blocking(*url.host, port);
      if (!found) return std::unexpected(ProxyError::io(found.error()));
      if (found->empty()) return std::unexpected(ProxyError::url_parse(UrlError::EmptyHost));
      proxy.server.socks_addr = found->front();
    }
  } else {
    return std::unexpected(ProxyError::bad_scheme(url.scheme));
  }
  // Credentials of a URL are percent-encoded there; the proxy is sent what they spell.
  if (url.password && !url.password->empty())
    set_proxy_auth(proxy, percent_decode(url.username), percent_decode(*url.password));
  return proxy;
}

// Stores both texts exactly as given and replaces earlier credentials. Percent-decoding is up to
// the caller, so "%40" passed here stays "%40".
void set_proxy_auth(Proxy& proxy, std::string username, std::string password) {
  proxy.server.auth = ProxyAuth{std::move(username), std::move(password)};
}

// The result has a port in every case and keeps the brackets of an IPv6 host, as in "[::1]:443".
// The HTTPS proxy code builds its cache key from it, so a change of format would miss the entries
// stored before.
ProxyResult<std::string> proxy_address_text(const Proxy& proxy) {
  if (proxy.server.kind == ProxyServer::Kind::Socks5) return endpoint_text(proxy.server.socks_addr);
  auto a = http_address(proxy);
  if (!a) return std::unexpected(a.error());
  return a->host + ":" + std::to_string(a->port);
}

// Gives the host in the form used as the TLS server name, without port or brackets.
ProxyResult<std::string> proxy_host_text(const Proxy& proxy) {
  if (proxy.server.kind == ProxyServer::Kind::Socks5)
    return proxy.server.socks_addr.address().to_string();
  auto a = http_address(proxy);
  if (!a) return std::unexpected(a.error());
  // Drops the first and last character: "[::1]" has 5, so 3 are taken from position 1, "::1".
  if (a->host.starts_with('[')) return a->host.substr(1, a->host.size() - 2);
  return a->host;
}

Task<ProxyResult<TcpEndpoint>> resolve_proxy_addrs(const Proxy& proxy) {
  LOG_TRACE(kLog, "Resolving socket address");
  if (proxy.server.kind == ProxyServer::Kind::Socks5) co_return proxy.server.socks_addr;
  auto a = http_address(proxy);
  if (!a) co_return std::unexpected(a.error());
  // An address literal needs no lookup and skips the resolver.
  if (auto ip = ip_of_host(a->host)) co_return TcpEndpoint(*ip, a->port);
  auto lookup = resolve_host(a->host, a->port);
  auto found = co_await std::move(lookup);
  if (!found) co_return std::unexpected(ProxyError::io(found.error()));
  // An empty answer counts as a failure, which also keeps front() below from reading an empty
  // list.
  if (found->empty()) co_return std::unexpected(ProxyError::resolution_failed(proxy.server.address));
  co_return found->front();
}

Task<Result<tcp::socket>> connect_to_proxy(const Proxy& proxy, TcpEndpoint proxy_addr,
                                           TcpEndpoint local) {
  auto socket = co_await connect_bound(proxy_addr, local, proxy.timeout_ms);
  if (!socket) co_return socket;
  boost::system::error_code ignored;
  // The result is ignored on purpose: without the option the connection still works, only small
  // writes may be delayed.
  socket->set_option(tcp::no_delay(true), ignored);
  co_return socket;
}

ProxyResult<TunnelTarget> tunnel_target_from(std::string_view text) {
  // Literals go first, so "[::1]:443" becomes an endpoint and is not split as a host name.
  if (auto literal = parse_socket_addr(text)) return TunnelTarget{*literal};
  auto invalid = [](std::string_view why) {
    return std::unexpected(ProxyError::target_parse(fmt::format("Target address is invalid: {}", why)));
  };
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid("invalid address format");
  std::string_view port_text = text.substr(colon + 1);
  // Takes off one sign only: "+443" is read as 443, while "++443" fails at the digit check.
  if (port_text.starts_with('+')) port_text.remove_prefix(1);
  // Five characters are at most 99999, so the sum below cannot overflow 32 bits. Leading zeros
  // count too: "00443" passes, "000443" does not.
  if (port_text.empty() || port_text.size() > 5) return invalid("invalid address format");
  std::uint32_t port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return invalid("invalid address format");
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (port > 65535) return invalid("invalid address format");
  const std::string_view host = text.substr(0, colon);
  if (host.size() > 255) return invalid("overlong domain");
  // Spaces, line breaks and other controls would change the request they go into.
  for (unsigned char c : host)
    if (c < 0x21 || c == 0x7F) return invalid("invalid address format");
  return TunnelTarget{std::pair{std::string(host), static_cast<std::uint16_t>(port)}};
}

// Puts an IPv6 address in brackets so that its colons stay apart from the port's in the request
// line.
std::pair<std::string, std::uint16_t> target_host_port(const TunnelTarget& target) {
  if (auto* name = std::get_if<std::pair<std::string, std::uint16_t>>(&target.to)) return *name;
  const auto& e = std::get<TcpEndpoint>(target.to);
  if (e.address().is_v6()) return {fmt::format("[{}]", e.address().to_string()), e.port()};
  return {e.address().to_string(), e.port()};
}

// Inserts the host unescaped and relies on tunnel_target_from having refused control characters
// and spaces; a target built another way must keep to the same rule.
std::string build_connect_request(const Proxy& proxy, std::string_view host, std::uint16_t port) {
  std::string request =
      fmt::format("CONNECT {}:{} HTTP/1.1\r\nHost: {}:{}\r\n", host, port, host, port);
  if (const auto& auth = proxy.server.auth) {
    const std::string pair = auth->username + ":" + auth->password;
    request += "Proxy-Authorization: Basic " +
               base64_encode({reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size()}) +
               "\r\n";
  }
  // The empty line ends the request; without it the proxy would go on waiting for more fields.
  request += "\r\n";
  return request;
}

// Moves the cursor `i` once through the text and checks the whole header before it returns the
// code, so a malformed field fails even after a good status line. `i` stays at or below h.size(),
// which compare() needs in order not to throw.
std::expected<std::optional<std::uint16_t>, std::string> parse_http_status(std::string_view h) {
  std::size_t i = 0;
  auto newline = [&]() -> int {  // 1: a line break taken, 0: none here, -1: a lone CR
    if (h.compare(i, 2, "\r\n") == 0) return i += 2, 1;
    if (i < h.size() && h[i] == '\n') return i += 1, 1;
    if (i < h.size() && h[i] == '\r') return -1;
    return 0;
  };
  // Empty lines before the status line are skipped. If nothing follows them, as with "\r\n\r\n",
  // there is no code and no error either.
  while (newline() == 1) {
  }
  if (i >= h.size()) return std::optional<std::uint16_t>{};
  // The prefix takes 7 characters and the minor version is one digit, so 8 must be there before
  // h[i + 7] is read. "HTTP/1.0" and "HTTP/1.1" pass, "HTTP/2" does not.
  if (h.compare(i, 7, "HTTP/1.") != 0 || i + 8 > h.size() || h[i + 7] < '0' || h[i + 7] > '9')
    return std::unexpected("invalid HTTP version");
  i += 8;
  if (i >= h.size() || h[i] != ' ') return std::unexpected("invalid HTTP version");
  ++i;
  // Takes exactly three digits: for "200" the value goes 2, 20, 200. A fourth digit is neither a
  // space nor a line break and fails below.
  std::uint16_t code = 0;
  for (int d = 0; d < 3; ++d, ++i) {
    if (i >= h.size() || h[i] < '0' || h[i] > '9') return std::unexpected("invalid response status");
    code = static_cast<std::uint16_t>(code * 10 + (h[i] - '0'));
  }
  // The reason phrase may be missing along with its space: "HTTP/1.1 200\r\n" is accepted.
  if (i < h.size() && h[i] == ' ') {
    ++i;
    while (i < h.size() && h[i] != '\r' && h[i] != '\n') {
      const auto c = static_cast<unsigned char>(h[i]);
      if (c != '\t' && (c < 0x20 || c == 0x7F)) return std::unexpected("invalid response status");
      ++i;
    }
  }
  if (newline() != 1) return std::unexpected("invalid response status");
  auto is_token = [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  std::size_t fields = 0;
  // Each pass takes one field line or ends at the empty line; anything after that line is not
  // looked at.
  while (true) {
    const int end = newline();
    if (end == 1) break;
    if (end == -1) return std::unexpected("invalid new line");
    if (i >= h.size()) return std::unexpected("invalid header name");  // no empty line
    // Counted before the field is read, so the 16th still passes and the 17th fails.
    if (++fields > kMaxConnectReplyFields) return std::unexpected("too many headers");
    const std::size_t name_start = i;
    while (i < h.size() && is_token(static_cast<unsigned char>(h[i]))) ++i;
    // The colon must follow the name directly, so "Name : x" fails, and so does a continuation
    // line, which starts with a space and has an empty name.
    if (i == name_start || i >= h.size() || h[i] != ':') return std::unexpected("invalid header name");
    ++i;
    while (i < h.size() && h[i] != '\r' && h[i] != '\n') {
      const auto c = static_cast<unsigned char>(h[i]);
      if (c != '\t' && (c < 0x20 || c == 0x7F)) return std::unexpected("invalid header value");
      ++i;
    }
    const int nl = newline();
    // The value loop stops only at CR, LF or the end of the text, so 0 here means that the text
    // ended within the value.
    if (nl != 1) return std::unexpected(nl == -1 ? "invalid new line" : "invalid header value");
  }
  return std::optional<std::uint16_t>{code};
}

// Owns the stream from the start: on success it moves into the returned one, on an error it is
// destroyed with the coroutine.
Task<ProxyResult<std::unique_ptr<ByteStream>>> http_connect_tunnel(std::unique_ptr<ByteStream> stream,
                                                                   const Proxy& proxy,
                                                                   const TunnelTarget& target) {
  constexpr std::size_t kBuffer = 8192;
  const auto [host, port] = target_host_port(target);
  const std::string request = build_connect_request(proxy, host, port);
  if (auto w = co_await write_all(
          *stream, {reinterpret_cast<const std::uint8_t*>(request.data()), request.size()});
      !w)
    co_return std::unexpected(ProxyError::io(w.error()));

  // Hands this coroutine's cancellation on to each read, so that a caller's deadline can interrupt
  // a proxy that never answers.
  const auto slot = (co_await asio::this_coro::cancellation_state).slot();
  BytesMut buf(kBuffer);
  std::string text;
  while (true) {
    // One step: up to and including the next line feed, or to the end of the stream.
    std::size_t step = 0;
    bool line_done = false;
    while (!line_done) {
      if (buf.empty()) {
        // There must be room before the read, since a count of 0 is taken for the end of the
        // stream.
        if (buf.spare_capacity() == 0) buf.reserve(kBuffer);
        auto n = co_await stream->read_some({buf.spare(), buf.spare_capacity()}, slot);
        if (!n) co_return std::unexpected(ProxyError::io(n.error()));
        // Leaves the line unfinished. If bytes were taken in this step they are still checked, and
        // the next step then finds nothing and reports the end.
        if (*n == 0) break;
        buf.commit(*n);
      }
      const auto view = buf.span();
      // Without a line feed the whole view is taken and the loop reads on; with one, the take ends
      // just behind it.
      std::size_t take = view.size();
      for (std::size_t k = 0; k < view.size(); ++k) {
        if (view[k] == '\n') {
          take = k + 1;
          line_done = true;
          break;
        }
      }
      // Never more than one byte past the limit is held.
      const std::size_t room = kMaxConnectReplyHeader + 1 - text.size();
      if (take > room) {
        take = room;
        line_done = false;
      }
      text.append(reinterpret_cast<const char*>(view.data()), take);
      // Removes only what was copied; the rest stays in `buf` for the next line or for the tunnel.
      // `view` must not be used after this.
      buf.advance(take);
      step += take;
      if (text.size() > kMaxConnectReplyHeader)
        co_return std::unexpected(ProxyError::header_too_long(text.size()));
    }
    if (step == 0) co_return std::unexpected(ProxyError::end_of_file());
    // Checking just the new bytes is enough: a finished step ends at a line feed, which is never
    // part of a multi-byte sequence, so no character is split between two steps.
    if (!is_valid_utf8(std::string_view(text).substr(text.size() - step)))
      co_return std::unexpected(
          ProxyError::io(Error(ErrorKind::InvalidData, "stream did not contain valid UTF-8")));
    // As each step stops at a line feed, this matches right at the empty line, before any tunnel
    // byte is taken. Only CR LF pairs count: a reply ending in "\n\n" is read on until the limit,
    // the end of the stream or the caller's deadline.
    if (text.size() >= 4 && text.ends_with("\r\n\r\n")) break;
  }
  auto status = parse_http_status(text);
  if (!status) co_return std::unexpected(ProxyError::http_parse(status.error()));
  if (!*status) co_return std::unexpected(ProxyError::no_http_code());
  // No other success code will do: 204 fails just as 407 does.
  if (**status != 200) co_return std::unexpected(ProxyError::http_code(**status));
  // What was read past the empty line goes along in `buf`; dropping it would lose the first bytes
  // sent through the tunnel.
  co_return std::make_unique<BufferedByteStream>(std::move(stream), std::move(buf));
}

Task<Result<TcpEndpoint>> ipv6_via_dns_echo(TcpEndpoint addr) {
  const std::string domain = build_settings::kDnsEchoDomain;
  const std::string name = addr.address().to_string() + "." + domain;
  const std::uint16_t port = addr.port();
  auto lookup = resolve_host(name, port);
  auto found = co_await std::move(lookup);
  if (!found) co_return std::unexpected(found.error());
  // IPv4 answers are passed over; if there are no others, the network did no mapping and the call
  // fails.
  for (const auto& e : *found)
    if (e.address().is_v6()) co_return e;
  co_return fail("Failed to get ipv6 from " + domain);
}

}  // namespace qmz_common
