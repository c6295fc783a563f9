/*
 * Carries messages over a client WebSocket, on top of a TCP connection or a proxy tunnel, with TLS
 * in between for "wss". connect_websocket collects the proxy and the cached TLS choices into an
 * Attempt; the attempt opens the stream, runs the handshakes and may call itself again with other
 * TLS settings. The resulting Connection is shared by the transport and a detached read task, so a
 * receive cut short by a deadline loses nothing: the message waits in `raw` for the next call.
 * Sends go straight to the socket, encrypted first once a cipher is set.
 */
#include "libs/qmz_common/src/websocket/ws_transport.h"

#include <boost/asio/detached.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "libs/qmz_common/src/config/socks.h"
#include "libs/qmz_common/src/log/log.h"
#include "libs/qmz_common/src/proxy/url.h"
#include "libs/qmz_common/src/socket_client/connect.h"
#include "libs/qmz_common/src/tls/tls_cache.h"
#include "libs/qmz_common/src/tls/tls_config.h"
#include "libs/qmz_common/src/tls/tls_stream.h"

namespace qmz_common::tls {

// Beast closes its next layer through these; the byte stream closes with its owner.
// Beast's own time-outs are never set; the connection closes with the transport.
void beast_close_socket(ByteStreamIo&) {}

void teardown(boost::beast::role_type, ByteStreamIo&, boost::system::error_code& ec) { ec = {}; }

// The handler is posted, not called here, because an asynchronous operation must not complete
// inside the call that starts it.
template <class Handler>
void async_teardown(boost::beast::role_type, ByteStreamIo& io, Handler&& handler) {
  asio::post(io.get_executor(), asio::append(std::forward<Handler>(handler), boost::system::error_code{}));
}

}  // namespace qmz_common::tls

namespace qmz_common {

namespace {

constexpr const char* kLog = "qmz_common::websocket";
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
using tls::TlsType;

const char* type_name(TlsType t) {
  switch (t) {
    case TlsType::Plain: return "Plain";
    case TlsType::NativeTls: return "NativeTls";
    case TlsType::LibraryTls: return "LibraryTls";
  }
  return "Plain";
}

// A TLS stream cut off without its closing alert counts as an ordinary end too, so receive answers
// it with an empty optional instead of an error.
bool is_end(const boost::system::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof ||
         ec == asio::ssl::error::stream_truncated;
}

}  // namespace

// The transport and a running read_one hold this together. At most one read is in flight, as Beast
// requires: receive starts one only while `raw` is empty and `reading` is false.
struct WsTransport::Connection {
  struct Raw {
    boost::system::error_code ec;
    bool text = false;
    Bytes payload;
  };

  // `wake` takes its executor from `ws`, so `ws` must stay declared before it.
  explicit Connection(tls::ByteStreamIo io) : ws(std::move(io)), wake(ws.get_executor()) {}

  // The text of a client error; a failure of the byte stream keeps its own.
  std::string error_text(const boost::system::error_code& ec) {
    const auto& below = ws.next_layer().last_error();
    // The byte stream's own message is used only if its OS code is the one Beast reports;
    // otherwise an older failure could be blamed for a new one.
    if (below && ec.category() == boost::system::system_category() && below->os_code() == ec.value())
      return below->message();
    // A byte-stream failure can also surface as a plain io_error, whose generic text says less
    // than the stored message.
    if (below && ec == boost::system::errc::io_error) return below->message();
    return ec.message();
  }

  websocket::stream<tls::ByteStreamIo> ws;
  beast::flat_buffer buffer;
  bool reading = false;
  std::optional<Raw> raw;
  // Serves as a condition variable: receive sleeps on it and read_one cancels it once `raw` is
  // filled.
  asio::steady_timer wake;
  // Lets release cancel the pending read, which would otherwise keep the connection alive until
  // the peer sends something or closes.
  asio::cancellation_signal drop;
};

namespace {

// Reads one message into `raw`. It holds the connection by shared pointer, so the read can outlive
// both the receive call that started it and the transport.
Task<void> read_one(std::shared_ptr<WsTransport::Connection> c) {
  // async_read appends to the buffer; without this the previous message would stand in front of
  // the new one.
  c->buffer.clear();
  auto [ec, n] = co_await c->ws.async_read(
      c->buffer, asio::bind_cancellation_slot(c->drop.slot(), asio::as_tuple(asio::use_awaitable)));
  const auto data = c->buffer.cdata();
  // The payload is copied because the next read reuses the buffer. An error is stored the same
  // way, for receive to interpret.
  c->raw = WsTransport::Connection::Raw{
      ec, c->ws.got_text(),
      Bytes::copy_from(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data.data()), data.size()))};
  c->reading = false;
  // Comes after `raw` is set, since the woken receive checks it at once. With nobody waiting the
  // cancel does nothing, and the next receive finds `raw` filled.
  c->wake.cancel();
}

}  // namespace

WsTransport::WsTransport(std::shared_ptr<Connection> conn, TcpEndpoint local_addr,
                         std::uint64_t send_timeout_ms)
    : conn_(std::move(conn)), local_addr_(local_addr), send_timeout_ms_(send_timeout_ms) {}

// Gives up its own connection and wipes its own keys before taking over the other's; the
// self-check keeps a self-assignment from destroying both.
WsTransport& WsTransport::operator=(WsTransport&& other) noexcept {
  if (this != &other) {
    release();
    conn_ = std::move(other.conn_);
    local_addr_ = other.local_addr_;
    cipher_ = std::move(other.cipher_);
    send_timeout_ms_ = other.send_timeout_ms_;
  }
  return *this;
}

WsTransport::~WsTransport() { release(); }

void WsTransport::release() noexcept {
  if (cipher_) cipher_->wipe_keys();
  // A pending receive ends with the transport (it holds the connection).
  if (conn_ && conn_->reading) conn_->drop.emit(asio::cancellation_type::terminal);
  // Drops this transport's share only: a cancelled read still holds its own and frees the
  // connection when it finishes.
  conn_.reset();
}

Task<Result<std::optional<Bytes>>> WsTransport::next() { return receive(nullptr); }

// Awaits receive instead of returning its task, because receive gets a pointer to `deadline`,
// which lives in this coroutine's frame.
Task<Result<std::optional<Bytes>>> WsTransport::next_until(SteadyClock::time_point deadline) {
  auto r = co_await receive(&deadline);
  co_return r;
}

// Returns a message, an empty optional when the connection has ended, or an error. A null
// `deadline` waits without limit. A deadline or a cancelled caller leaves the read running, so the
// next call continues with it.
Task<Result<std::optional<Bytes>>> WsTransport::receive(const SteadyClock::time_point* deadline) {
  // A share of its own, so the connection stays valid across the waits below.
  auto conn = conn_;
  while (true) {
    if (!conn->raw && !conn->reading) {
      conn->reading = true;
      asio::co_spawn(conn->ws.get_executor(), read_one(conn), asio::detached);
    }
    while (!conn->raw) {
      // Checked only while `raw` is empty: a message that has already arrived is handed out even
      // if the deadline has passed.
      if (deadline && SteadyClock::now() >= *deadline) co_return std::unexpected(deadline_elapsed());
      conn->wake.expires_at(deadline ? *deadline : SteadyClock::time_point::max());
      auto [ec] = co_await conn->wake.async_wait(asio::as_tuple(asio::use_awaitable));
      // The caller was cancelled (an enclosing time-out): the receive stays pending
      // for the next call, as after a deadline of this call.
      if (ec == asio::error::operation_aborted && !conn->raw) {
        // An aborted wait has more than one cause: read_one cancels the timer too, but then `raw`
        // is filled. Only a cancellation recorded on this coroutine ends the call; otherwise the
        // loop waits again.
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return std::unexpected(error_from(ec));
      }
    }
    auto raw = std::move(*conn->raw);
    // Empties the slot before the result is judged, so the next call can start a new read
    // whichever way this one returns.
    conn->raw.reset();
    if (is_end(raw.ec)) co_return std::optional<Bytes>{};
    if (raw.ec) {
      const std::string text = conn->error_text(raw.ec);
      LOG_ERROR(kLog, "{}", text);
      co_return fail(ErrorKind::Other, "WebSocket protocol error: " + text);
    }
    // Text frames bypass decryption, so they are accepted only while no cipher is set; afterwards
    // one would bring unencrypted data in.
    if (raw.text) {
      if (cipher_)
        co_return fail(ErrorKind::InvalidData, "WebSocket text frame received after encryption was enabled");
      co_return std::optional<Bytes>(std::move(raw.payload));
    }
    if (cipher_) {
      if (auto r = decrypt_frame(*cipher_, raw.payload); !r) co_return std::unexpected(r.error());
    }
    co_return std::optional<Bytes>(std::move(raw.payload));
  }
}

namespace {

// Owns `bytes` and a share of the connection: asio::buffer only points at the data, which must
// stay in place until the write completes.
Task<Result<>> write_message(std::shared_ptr<WsTransport::Connection> conn, std::vector<std::uint8_t> bytes) {
  conn->ws.binary(true);
  auto [ec, n] = co_await conn->ws.async_write(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(conn->error_text(ec));
  co_return Result<>{};
}

}  // namespace

Task<Result<>> WsTransport::send(std::span<const std::uint8_t> frame) {
  // Either way the result is a new vector, so the write does not depend on the caller's span.
  std::vector<std::uint8_t> bytes =
      cipher_ ? encrypt_frame(*cipher_, frame) : std::vector<std::uint8_t>(frame.begin(), frame.end());
  // Zero means no time-out, not an immediate one.
  if (send_timeout_ms_ == 0) co_return co_await write_message(conn_, std::move(bytes));
  co_return co_await timeout_after_ms(write_message(conn_, std::move(bytes)), send_timeout_ms_);
}

namespace {


// A failure that may lead to another attempt. `certificate_rejected` opens the step to accepting
// invalid certificates; `status` is set only when the server answered the upgrade with an HTTP
// refusal.
struct ClientError {
  std::string text;
  bool certificate_rejected = false;
  std::optional<unsigned> status;
};

// A Stage holds this or a ClientError. Wrapped in a Result it has two levels of failure: the outer
// error ends the connect at once, the inner one lets websocket_connect_attempt choose a retry.
struct Connected {
  std::shared_ptr<WsTransport::Connection> conn;
  TcpEndpoint local_addr;
};

using Stage = std::expected<Connected, ClientError>;

// TLS to the server when a connector is given, then the opening handshake.
Task<Stage> handshake_over(std::unique_ptr<ByteStream> stream, const WsOpeningRequest& req,
                           const tls::TlsClientConfig* connector, TcpEndpoint local) {
  auto executor = co_await asio::this_coro::executor;
  if (connector) {
    auto session = co_await tls::tls_connect(std::move(stream), *connector, req.host);
    if (!session)
      co_return std::unexpected(ClientError{session.error().error.message(), session.error().certificate_rejected});
    stream = std::move(*session);
  }
  auto conn = std::make_shared<WsTransport::Connection>(tls::ByteStreamIo(executor, std::move(stream)));
  // Copied because the decorator stays in the WebSocket stream, which outlives `req`.
  const std::string host = req.host_header;
  conn->ws.set_option(websocket::stream_base::decorator([host](websocket::request_type& r) {
    // Beast checks the reply against its own key: keep it, rewrite the rest.
    const std::string key(r[http::field::sec_websocket_key]);
    r.clear();
    r.set(http::field::host, host);
    r.set(http::field::connection, "Upgrade");
    r.set(http::field::upgrade, "websocket");
    r.set(http::field::sec_websocket_version, "13");
    r.set(http::field::sec_websocket_key, key);
  }));
  websocket::response_type res;
  auto [ec] = co_await conn->ws.async_handshake(res, req.host_header, req.target,
                                                asio::as_tuple(asio::use_awaitable));
  // The server did answer, so `res` holds its reply: a 404 becomes "HTTP error: 404 Not Found"
  // with status 404.
  if (ec == websocket::error::upgrade_declined) {
    const unsigned code = res.result_int();
    co_return std::unexpected(ClientError{
        fmt::format("HTTP error: {} {}", code, std::string(http::obsolete_reason(res.result()))), false, code});
  }
  if (ec) co_return std::unexpected(ClientError{conn->error_text(ec)});
  co_return Connected{std::move(conn), local};
}

Task<Result<Stage>> direct(const WsOpeningRequest& req, const tls::TlsClientConfig* connector,
                           std::uint64_t timeout_ms) {
  const std::uint16_t port = req.port.value_or(req.scheme == "wss" ? 443 : 80);
  auto resolving = resolve_target(fmt::format("{}:{}", req.host, port));
  auto addrs = co_await std::move(resolving);
  if (!addrs) co_return Stage(std::unexpected(ClientError{addrs.error().message()}));
  Error last("Failed to connect to " + req.host_header);
  // Only a failed TCP connect moves on to the next address. Once one connects, the result of its
  // handshakes is final for this attempt.
  for (const auto& addr : *addrs) {
    auto socket = co_await connect_bound(addr, unspecified_like(addr), timeout_ms);
    if (!socket) {
      last = socket.error();
      continue;
    }
    boost::system::error_code ec;
    // Read before the socket is moved into the byte stream.
    const TcpEndpoint local = socket->local_endpoint(ec);
    if (ec) co_return std::unexpected(error_from(ec));
    co_return co_await handshake_over(std::make_unique<TcpByteStream>(std::move(*socket)), req, connector, local);
  }
  co_return Stage(std::unexpected(ClientError{last.message()}));
}

Task<Result<Stage>> via_proxy(const WsOpeningRequest& req, const tls::TlsClientConfig* connector,
                              const config::Socks5Server& proxy, std::optional<TcpEndpoint> local,
                              std::uint64_t timeout_ms) {
  // The port must be filled in by now; websocket_connect_attempt sets 80 or 443 when the URL names
  // none.
  const std::uint16_t port = *req.port;
  auto tunnel = co_await open_proxy_tunnel(proxy, fmt::format("{}:{}", req.host, port), local, timeout_ms, true);
  if (!tunnel) co_return std::unexpected(tunnel.error());  // the proxy stage ends the attempt
  co_return co_await handshake_over(std::move(tunnel->stream), req, connector, tunnel->local_addr);
}

// The settings of one try, passed by value: a retry changes a field or two and hands the whole on.
struct Attempt {
  std::optional<TcpEndpoint> local_addr;
  std::string url;
  std::optional<config::Socks5Server> proxy;
  std::uint64_t timeout_ms = 0;
  bool tls_type_cached = false;
  TlsType tls_type = TlsType::Plain;
  // Three states: unset means undecided and allows a later step to true, while a set false or true
  // is kept for the current TLS type.
  std::optional<bool> accept_invalid;
  std::optional<bool> initial_accept_invalid;
};

// Makes one try and picks the next from its failure. With nothing cached and the certificate
// rejected each time, the order is LibraryTls, LibraryTls accepting invalid certificates,
// NativeTls, NativeTls accepting them, then the error: four tries at most. If the first fails for
// another reason, NativeTls follows directly.
Task<Result<Connected>> websocket_connect_attempt(Attempt a) {
  auto req = websocket_opening_request(a.url);
  if (!req) co_return std::unexpected(req.error());
  const bool accept = a.accept_invalid == true;
  std::optional<tls::TlsClientConfig> connector;
  if (a.tls_type == TlsType::NativeTls) {
    auto c = tls::native_tls_config(accept);
    if (!c) co_return std::unexpected(c.error());
    connector.emplace(std::move(*c));
  } else if (a.tls_type == TlsType::LibraryTls) {
    auto c = tls::tls_client_config(accept);
    if (!c) {
      LOG_WARN(kLog, "Failed to get client config: {}, fallback to default connector", c.error().message());
      c = tls::tls_client_config(false);
      if (!c) co_return std::unexpected(c.error());
    }
    connector.emplace(std::move(*c));
  }
  // Only a "wss" URL runs TLS to the server.
  const tls::TlsClientConfig* tls_to_server = req->scheme == "wss" && connector ? &*connector : nullptr;

  Result<Stage> out;
  // A time-out ends the attempt whatever the cancelled step made of it: no retry.
  const auto connected = [](const Result<Stage>& r) { return r && r->has_value(); };
  if (!a.proxy) {
    if (req->scheme != "ws" && req->scheme != "wss") co_return fail("URL error: URL scheme not supported");
    // The limit covers name lookup, every address and the handshakes together, although each
    // connect is also given the full time. A retry starts with a new limit.
    out = co_await timeout_after_ms(direct(*req, tls_to_server, a.timeout_ms), a.timeout_ms, connected);
  } else {
    if (req->host.empty()) co_return fail(ErrorKind::InvalidInput, "Invalid WebSocket URL: no host");
    if (!req->port) {
      if (req->scheme == "ws") req->port = 80;
      else if (req->scheme == "wss") req->port = 443;
    }
    if (req->scheme != "ws" && req->scheme != "wss")
      co_return fail(ErrorKind::InvalidInput, "Invalid WebSocket URL scheme");
    out = co_await timeout_after_ms(via_proxy(*req, tls_to_server, *a.proxy, a.local_addr, a.timeout_ms),
                                    a.timeout_ms, connected);
  }
  // A time-out or a failed proxy stage ends here, without a retry.
  if (!out) co_return std::unexpected(out.error());
  if (*out) {
    // Reached only after the opening handshake succeeded, so a combination that failed is not
    // recorded.
    tls::record_tls_choice(a.url, a.tls_type, accept);
    co_return std::move(**out);
  }
  const ClientError e = std::move(out->error());
  // A step to accepting invalid certificates only follows a rejected certificate;
  // after any other failure an undecided flag reads as false.
  if (a.tls_type == TlsType::LibraryTls && !a.accept_invalid && e.certificate_rejected) {
    LOG_WARN(kLog, "Library TLS WebSocket connection failed, retrying accepting invalid certificates: {}, {}",
             a.url, e.text);
    a.accept_invalid = true;
    co_return co_await websocket_connect_attempt(std::move(a));
  }
  // A cached type is not exchanged for the other; only a LibraryTls that was a default moves on to
  // NativeTls.
  if (a.tls_type == TlsType::LibraryTls && !a.tls_type_cached) {
    LOG_WARN(kLog, "Library TLS WebSocket connection failed, retrying with the system TLS service: {}, {}",
             a.url, e.text);
    a.tls_type = TlsType::NativeTls;
    // Back to the flag the connect began with: accepting invalid certificates under LibraryTls
    // does not carry over to NativeTls.
    a.accept_invalid = a.initial_accept_invalid;
    co_return co_await websocket_connect_attempt(std::move(a));
  }
  if (a.tls_type == TlsType::NativeTls && !a.accept_invalid && e.certificate_rejected) {
    LOG_WARN(kLog, "System TLS WebSocket connection failed, retrying accepting invalid certificates: {}, {}",
             a.url, e.text);
    a.accept_invalid = true;
    co_return co_await websocket_connect_attempt(std::move(a));
  }
  LOG_ERROR(kLog, "WebSocket connection failed with tls_type {}: {}, {}", type_name(a.tls_type), a.url, e.text);
  // A redirect is not followed. A 302 reads "WebSocket connection failed (HTTP error: 302 Found)"
  // plus the hint.
  if (e.status && *e.status >= 300 && *e.status <= 399)
    co_return fail(fmt::format("WebSocket connection failed ({}). The server may not support WebSocket.", e.text));
  co_return fail("WebSocket error: " + e.text);
}

}  // namespace

// Splits the URL into what the connect and the opening request need. Fragments are dropped, since
// they are not sent to a server.
Result<WsOpeningRequest> websocket_opening_request(std::string_view url) {
  // What the URL parser would pass over silently (tabs and line breaks inside, blanks
  // at the ends) or carry into the request line and the Host field is refused.
  for (const unsigned char c : url)
    if (c < 0x21 || c == 0x7F) return fail(ErrorKind::Other, "URL error: invalid character in the URL");
  auto parsed = parse_url(url);
  if (!parsed.url) return fail(ErrorKind::Other, fmt::format("URL error: {}", url_error_text(parsed.error)));
  const Url& u = *parsed.url;
  if (!u.host || u.host->empty()) return fail(ErrorKind::Other, "URL error: No host name in the URL");
  WsOpeningRequest out;
  out.scheme = u.scheme;
  out.host = *u.host;
  out.port = u.port;
  // The port appears only if the parsed URL has one; the defaults 80 and 443 are applied later,
  // for connecting, and do not reach this field.
  out.host_header = u.port ? fmt::format("{}:{}", *u.host, *u.port) : *u.host;
  std::string_view rest = u.path;
  // Cut before the query is looked for, so a '?' inside the fragment is not taken for one:
  // "/a?x=1#b?c" leaves "/a?x=1".
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const auto query = rest.find('?');
  std::string path(rest.substr(0, query));
  // A special scheme's path reads a backslash as a slash.
  if (u.scheme == "ws" || u.scheme == "wss")
    for (char& c : path)
      if (c == '\\') c = '/';
  if (path.empty()) path = "/";
  // The query is appended unchanged: with "wss", "\a\b?q=\c" becomes "/a/b?q=\c", and a bare
  // "?x=1" becomes "/?x=1".
  out.target = path + std::string(query == std::string_view::npos ? std::string_view{} : rest.substr(query));
  return out;
}

Task<Result<WsTransport>> connect_websocket(std::string url, std::optional<TcpEndpoint> local_addr,
                                            std::uint64_t timeout_ms) {
  Attempt a;
  a.proxy = config::get_socks();
  const auto cached = tls::cached_tls_type(url);
  a.tls_type = cached.value_or(TlsType::LibraryTls);
  a.tls_type_cached = cached.has_value();
  // Both start equal; `accept_invalid` may change during the retries while the initial value is
  // kept for the switch to NativeTls.
  a.accept_invalid = a.initial_accept_invalid = tls::cached_accept_invalid_certs(url);
  a.url = url;
  // Used only for the connection to a proxy; a direct connect binds to the unspecified address.
  a.local_addr = local_addr;
  a.timeout_ms = timeout_ms;
  auto done = co_await websocket_connect_attempt(std::move(a));
  if (!done) co_return std::unexpected(done.error());
  // The connect time-out becomes the send time-out as well.
  co_return WsTransport(std::move(done->conn), done->local_addr, timeout_ms);
}

}  // namespace qmz_common
