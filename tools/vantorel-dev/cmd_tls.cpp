// tls-connect: one TLS handshake with one back-end's configuration, from a shell.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "libs/qmz_common/src/helpers/async.h"
#include "libs/qmz_common/src/log/log.h"
#include "libs/qmz_common/src/tls/tls_config.h"
#include "tools/vantorel-dev/command.h"

namespace vantorel_dev {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using qmz_common::Error;
using qmz_common::ErrorKind;
using qmz_common::Result;
using qmz_common::Task;
namespace tls = qmz_common::tls;

// Opens a TCP connection and makes one TLS handshake over it, then prints ok or the error. run
// checks the arguments, obtains the back-end's configuration and blocks on tls_connect under a
// single time limit. tls_connect builds the stream, lets connect_tcp connect the socket
// underneath, and only then starts the handshake with NAME. Errors come back as Results through
// the coroutines to run, which turns them into status 1.
constexpr std::string_view kUsage = "tls-connect HOST:PORT NAME library|native [accept-invalid]";
// Bounds the connect and the handshake together: a silent peer must not hang the tool.
constexpr std::uint64_t kTimeoutMs = 18000;

struct Target {
  std::string host;
  std::string port;
};

std::optional<Target> parse_target(std::string_view text) {
  // The last colon separates the port: `[::1]:443` splits into `[::1]` and `443`, and the brackets
  // come off below. Refusing a colon at position 0 also keeps the host non-empty, which front()
  // needs.
  const auto colon = text.rfind(':');
  if (colon == text.npos || colon == 0) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.front() == '[') {
    // Fewer than three characters would leave nothing between the brackets, as in `[]:443`.
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != host.npos) {
    return std::nullopt;  // an IPv6 address needs its brackets
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The number must use up the whole text, so `443x` fails, as does an empty port; 0 and 65536
  // parse but are out of range.
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
    return std::nullopt;
  return Target{std::string(host), std::string(port)};
}

// A TCP connection to the first address that accepts, on a close-on-exec socket.
Task<Result<>> connect_tcp(tcp::socket& socket, const Target& target) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [rec, endpoints] = co_await resolver.async_resolve(target.host, target.port,
                                                          asio::as_tuple(asio::use_awaitable));
  if (rec) co_return std::unexpected(qmz_common::error_from(rec));
  // Returned unchanged if the resolver yields no entries; otherwise each failed attempt overwrites
  // it, so the caller sees the latest failure.
  Error last(ErrorKind::NotFound, "no address");
  for (const auto& entry : endpoints) {
    const tcp::endpoint ep = entry.endpoint();
    // The flags are set at creation, which leaves no moment in which a child process started by
    // another thread could inherit the descriptor.
    const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = Error::last_os_error();
      continue;
    }
    boost::system::error_code aec;
    // Once assign succeeds the socket owns fd and closes it; if it fails, ownership stays here,
    // hence the plain close.
    socket.assign(ep.protocol(), fd, aec);
    if (aec) {
      ::close(fd);
      last = qmz_common::error_from(aec);
      continue;
    }
    auto [cec] = co_await socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (!cec) co_return Result<>{};
    last = qmz_common::error_from(cec);
    boost::system::error_code ignored;
    // The socket is reused for the next address, and assign fails on one that is still open.
    socket.close(ignored);
  }
  co_return std::unexpected(last);
}

// The parameters are taken by value so that they live in the coroutine frame across every
// suspension; connect_tcp can then borrow target by reference.
Task<Result<>> tls_connect(Target target, std::string name, tls::TlsClientConfig config) {
  auto executor = co_await asio::this_coro::executor;
  asio::ssl::stream<tcp::socket> stream(executor, config.context());
  if (auto connected = co_await connect_tcp(stream.next_layer(), target); !connected)
    co_return connected;
  co_return co_await tls::tls_client_handshake(stream, config, name);
}

int run(Args args) {
  if (args.size() < 3 || args.size() > 4) return usage_error(kUsage);
  const auto target = parse_target(args[0]);
  if (!target) return usage_error(kUsage);
  qmz_common::tls::TlsType type;
  if (args[2] == "library") type = tls::TlsType::LibraryTls;
  else if (args[2] == "native") type = tls::TlsType::NativeTls;
  else return usage_error(kUsage);
  if (args.size() == 4 && args[3] != "accept-invalid") return usage_error(kUsage);
  const bool accept_invalid = args.size() == 4;
  auto config = tls::tls_config_for(type, accept_invalid);
  // Without a configuration no connection is tried, and its error is reported the same way as a
  // failed connect or handshake.
  Result<> outcome = config ? qmz_common::block_on(qmz_common::timeout_after_ms(
                                  tls_connect(*target, std::string(args[1]), std::move(*config)),
                                  kTimeoutMs))
                            : Result<>(std::unexpected(config.error()));
  if (!outcome) {
    std::printf("error: %s\n", outcome.error().message().c_str());
    return 1;
  }
  std::puts("ok");
  return 0;
}

// The configuration's own warnings (roots that could not be loaded) show by default.
const Register reg{"tls-connect", kUsage, run, {.log_levels = "warn"}};

}  // namespace

}  // namespace vantorel_dev
