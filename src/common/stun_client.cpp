/*
 * Finds the address and port under which a UDP socket is seen by a STUN server. stun_binding sends
 * the bytes made by stun_binding_request, repeats them on a timer and hands each datagram from the
 * server to read_stun_response, which either ignores it or gives the final result. The random
 * transaction id ties the three together: it goes into the request, must come back in the response
 * and is part of the mask that uncovers the address.
 */
#include "src/common/stun_client.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "libs/qmz_common/src/helpers/sodium.h"
#include "libs/qmz_common/src/helpers/utf8.h"
#include "libs/qmz_common/src/log/outside_text.h"

namespace libvantorel::common {

namespace asio = boost::asio;
using qmz_common::fail;
using qmz_common::Result;
using qmz_common::Task;

namespace {

constexpr std::uint32_t kMagicCookie = 0x2112A442;
constexpr std::size_t kHeaderSize = 20;
constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kBindingError = 0x0111;
constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kErrorCode = 0x0009;
constexpr std::uint16_t kXorMappedAddress = 0x0020;
constexpr std::uint16_t kSoftware = 0x8022;

// Reads two bytes in network order without a length check, so the caller must have made sure that
// both exist.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

// A (XOR-)MAPPED-ADDRESS value; `mask` is the magic cookie followed by the transaction
// id for the XOR form, all zero for the plain one.
std::optional<UdpEndpoint> read_address(std::span<const std::uint8_t> value,
                                        const std::array<std::uint8_t, 16>& mask) {
  if (value.size() < 4) return std::nullopt;
  // The port is masked with the first two cookie bytes: port 4660 (0x1234) travels as 0x3326, and
  // 0x3326 ^ 0x2112 gives 0x1234 again. The zero mask leaves it as it is.
  const std::uint16_t port = be16(value.data() + 2) ^ be16(mask.data());
  // The size must fit the family exactly: 4 + 4 bytes for IPv4, 4 + 16 for IPv6. Anything else
  // counts as no address.
  if (value[1] == 0x01 && value.size() == 8) {
    asio::ip::address_v4::bytes_type b;
    for (std::size_t i = 0; i < 4; ++i) b[i] = value[4 + i] ^ mask[i];
    return UdpEndpoint(asio::ip::address_v4(b), port);
  }
  if (value[1] == 0x02 && value.size() == 20) {
    asio::ip::address_v6::bytes_type b;
    for (std::size_t i = 0; i < 16; ++i) b[i] = value[4 + i] ^ mask[i];
    return UdpEndpoint(asio::ip::address_v6(b), port);
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::uint8_t> stun_binding_request(const StunTransactionId& id, std::string_view software) {
  // Attributes fill whole 4-byte words. For a software text of 10 bytes, padded is 12, the
  // header's length field says 16 and the packet has 36 bytes, while the attribute's own length
  // stays 10.
  const std::size_t padded = (software.size() + 3) / 4 * 4;
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderSize + 4 + padded);
  put16(out, kBindingRequest);
  put16(out, static_cast<std::uint16_t>(4 + padded));
  put32(out, kMagicCookie);
  out.insert(out.end(), id.begin(), id.end());
  put16(out, kSoftware);
  put16(out, static_cast<std::uint16_t>(software.size()));
  out.insert(out.end(), software.begin(), software.end());
  out.resize(kHeaderSize + 4 + padded, 0);
  return out;
}

std::optional<Result<UdpEndpoint>> read_stun_response(std::span<const std::uint8_t> d,
                                                      const StunTransactionId& id) {
  // An empty optional means that the datagram does not answer this request and the caller keeps
  // listening; a value, whether address or error, ends the exchange.
  if (d.size() < kHeaderSize) return std::nullopt;
  const std::uint16_t type = be16(d.data());
  const std::size_t length = be16(d.data() + 2);
  // A STUN message starts with two zero bits, and its length field must account for exactly the
  // rest of the datagram.
  if ((type & 0xC000) != 0 || length % 4 != 0 || kHeaderSize + length != d.size()) return std::nullopt;
  std::array<std::uint8_t, 16> xor_mask{};
  std::memcpy(xor_mask.data(), d.data() + 4, 16);  // cookie, then transaction id
  if (be16(d.data() + 4) != kMagicCookie >> 16 || be16(d.data() + 6) != (kMagicCookie & 0xFFFF) ||
      !std::equal(id.begin(), id.end(), d.begin() + 8))
    return std::nullopt;
  if (type != kBindingSuccess && type != kBindingError) return std::nullopt;

  std::optional<UdpEndpoint> mapped, xor_mapped;
  std::optional<std::string> error;
  for (std::size_t at = kHeaderSize; at < d.size();) {
    // What remains is checked for the 4-byte attribute header first and then for the padded value,
    // so neither the reads nor the subtraction of 4 can pass the end. A malformed attribute
    // discards the whole datagram.
    if (d.size() - at < 4) return std::nullopt;
    const std::uint16_t attr = be16(d.data() + at);
    const std::size_t len = be16(d.data() + at + 2);
    const std::size_t padded = (len + 3) / 4 * 4;
    if (d.size() - at - 4 < padded) return std::nullopt;
    const auto value = d.subspan(at + 4, len);
    // The first address of each kind that decodes is kept; one that does not decode leaves the
    // place open for a later attribute.
    if (attr == kXorMappedAddress && !xor_mapped) {
      xor_mapped = read_address(value, xor_mask);
    } else if (attr == kMappedAddress && !mapped) {
      mapped = read_address(value, {});
    } else if (attr == kErrorCode && !error && len >= 4) {
      // The low 3 bits of the third byte are the hundreds: 4 and 20 give 420.
      const int code = (value[2] & 0x07) * 100 + value[3];
      const std::string reason(value.begin() + 4, value.end());
      error = std::to_string(code) + ": " +
              qmz_common::log::escaped(qmz_common::is_valid_utf8(reason) ? reason
                                                                         : qmz_common::utf8_lossy(reason));
    }
    at += 4 + padded;
  }
  if (type == kBindingError)
    return Result<UdpEndpoint>(fail("STUN server returned error " + error.value_or("without a code")));
  // The XOR form goes first because some NATs rewrite addresses they find in plain form inside a
  // payload.
  if (xor_mapped) return Result<UdpEndpoint>(*xor_mapped);
  if (mapped) return Result<UdpEndpoint>(*mapped);
  return Result<UdpEndpoint>(fail("STUN response without a mapped address"));
}

Task<Result<UdpEndpoint>> stun_binding(asio::ip::udp::socket& socket, UdpEndpoint server, StunTiming timing) {
  qmz_common::ensure_sodium();
  StunTransactionId id;
  // One id serves the whole call. Retransmissions are the same bytes, so an answer to any of them
  // is accepted.
  randombytes_buf(id.data(), id.size());
  const auto request = stun_binding_request(id, kStunSoftware);
  auto executor = co_await asio::this_coro::executor;

  // The end is fixed once, so neither retransmissions nor stray datagrams prolong the wait.
  const auto give_up_at = qmz_common::SteadyClock::now() + timing.give_up;
  auto next_send = qmz_common::SteadyClock::now();
  std::array<std::uint8_t, 1500> buffer;
  for (;;) {
    const auto now = qmz_common::SteadyClock::now();
    if (now >= give_up_at) co_return fail(qmz_common::ErrorKind::TimedOut, "STUN request timed out");
    if (now >= next_send) {
      auto [ec, n] = co_await socket.async_send_to(asio::buffer(request), server,
                                                   asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
        co_return fail("STUN request cancelled");
      if (ec) co_return std::unexpected(qmz_common::error_from(ec));
      next_send += timing.retransmit;  // a steady beat; after a stall, one interval from now
      // Take an interval of 500 ms and a send due at 500 that happens at 1700: the next beat,
      // 1000, has already passed, so it becomes 2200. Without this the missed beats would go out
      // in a burst.
      if (next_send <= now) next_send = now + timing.retransmit;
    }
    // The receive stops at the next send or at the final limit, whichever is earlier; the top of
    // the loop then finds out which one it was.
    qmz_common::Deadline deadline(executor, std::min(next_send, give_up_at));
    UdpEndpoint from;
    auto [ec, n] = co_await socket.async_receive_from(
        asio::buffer(buffer), from,
        asio::bind_cancellation_slot(deadline.slot(), asio::as_tuple(asio::use_awaitable)));
    // The timer and a cancellation from outside both appear as operation_aborted. expired() tells
    // them apart, and only the timer leads to another pass.
    if (ec == asio::error::operation_aborted && deadline.expired()) continue;
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
      co_return fail("STUN request cancelled");
    // An ICMP error of an earlier datagram may surface here; the next one is still tried.
    if (ec == asio::error::connection_refused) continue;
    if (ec) co_return std::unexpected(qmz_common::error_from(ec));
    // Datagrams from other senders are dropped without touching the send schedule, as are those
    // the parser ignores.
    if (from != server) continue;
    if (auto answer = read_stun_response(std::span(buffer.data(), n), id)) co_return std::move(*answer);
  }
}

}  // namespace libvantorel::common
