#include "libs/qmz_common/src/proxy/socks5.h"

#include <array>
#include <vector>

namespace qmz_common {

namespace {

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kLoginVersion = 1;  // of the RFC 1929 sub-negotiation
constexpr std::uint8_t kNoAuth = 0x00;
constexpr std::uint8_t kUserPass = 0x02;
constexpr std::uint8_t kNoneAcceptable = 0xFF;

std::span<const std::uint8_t> bytes_of(const std::vector<std::uint8_t>& v) { return v; }

}  // namespace

std::string_view socks5_reply_name(std::uint8_t code) noexcept {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unassigned reply code";
  }
}

Task<Result<std::unique_ptr<ByteStream>>> socks5_connect(std::unique_ptr<ByteStream> stream,
                                                         const TunnelTarget& target,
                                                         const std::optional<ProxyAuth>& auth) {
  if (auth && (auth->username.size() > 255 || auth->password.size() > 255))
    co_return fail(ErrorKind::InvalidInput, "SOCKS5 user name or password longer than 255 bytes");
  std::vector<std::uint8_t> greeting = auth ? std::vector<std::uint8_t>{kVersion, 2, kNoAuth, kUserPass}
                                            : std::vector<std::uint8_t>{kVersion, 1, kNoAuth};
  if (auto w = co_await write_all(*stream, bytes_of(greeting)); !w) co_return std::unexpected(w.error());
  std::array<std::uint8_t, 2> choice{};
  if (auto r = co_await read_exact(*stream, choice); !r) co_return std::unexpected(r.error());
  if (choice[0] != kVersion) co_return fail(ErrorKind::InvalidData, "SOCKS5 server replied with a wrong version");
  if (choice[1] == kNoneAcceptable)
    co_return fail("SOCKS5 server accepts none of the offered authentication methods");
  if (choice[1] == kUserPass && auth) {
    std::vector<std::uint8_t> login{kLoginVersion, static_cast<std::uint8_t>(auth->username.size())};
    login.insert(login.end(), auth->username.begin(), auth->username.end());
    login.push_back(static_cast<std::uint8_t>(auth->password.size()));
    login.insert(login.end(), auth->password.begin(), auth->password.end());
    const auto w = co_await write_all(*stream, bytes_of(login));
    std::fill(login.begin(), login.end(), 0);
    if (!w) co_return std::unexpected(w.error());
    std::array<std::uint8_t, 2> status{};
    if (auto r = co_await read_exact(*stream, status); !r) co_return std::unexpected(r.error());
    if (status[0] != kLoginVersion)
      co_return fail(ErrorKind::InvalidData, "SOCKS5 server replied to the login with a wrong version");
    if (status[1] != 0) co_return fail("SOCKS5 authentication failed");
  } else if (choice[1] != kNoAuth) {
    co_return fail(ErrorKind::InvalidData, "SOCKS5 server chose an authentication method that was not offered");
  }

  std::vector<std::uint8_t> request{kVersion, 0x01, 0x00};
  std::uint16_t port = 0;
  if (auto* name = std::get_if<std::pair<std::string, std::uint16_t>>(&target.to)) {
    request.push_back(0x03);
    request.push_back(static_cast<std::uint8_t>(name->first.size()));
    request.insert(request.end(), name->first.begin(), name->first.end());
    port = name->second;
  } else {
    const auto& e = std::get<TcpEndpoint>(target.to);
    if (e.address().is_v4()) {
      request.push_back(0x01);
      const auto b = e.address().to_v4().to_bytes();
      request.insert(request.end(), b.begin(), b.end());
    } else {
      request.push_back(0x04);
      const auto b = e.address().to_v6().to_bytes();
      request.insert(request.end(), b.begin(), b.end());
    }
    port = e.port();
  }
  request.push_back(static_cast<std::uint8_t>(port >> 8));
  request.push_back(static_cast<std::uint8_t>(port & 0xFF));
  if (auto w = co_await write_all(*stream, bytes_of(request)); !w) co_return std::unexpected(w.error());

  std::array<std::uint8_t, 4> head{};
  if (auto r = co_await read_exact(*stream, head); !r) co_return std::unexpected(r.error());
  if (head[0] != kVersion) co_return fail(ErrorKind::InvalidData, "SOCKS5 server replied with a wrong version");
  if (head[1] != 0) co_return fail(fmt::format("SOCKS5 connect failed: {}", socks5_reply_name(head[1])));
  std::size_t rest = 0;
  switch (head[3]) {
    case 0x01: rest = 4 + 2; break;
    case 0x04: rest = 16 + 2; break;
    case 0x03: {
      std::array<std::uint8_t, 1> len{};
      if (auto r = co_await read_exact(*stream, len); !r) co_return std::unexpected(r.error());
      rest = len[0] + 2u;
      break;
    }
    default:
      co_return fail(ErrorKind::InvalidData, "SOCKS5 server replied with an unknown address type");
  }
  std::vector<std::uint8_t> bound(rest);
  if (auto r = co_await read_exact(*stream, bound); !r) co_return std::unexpected(r.error());
  co_return std::move(stream);
}

}  // namespace qmz_common
