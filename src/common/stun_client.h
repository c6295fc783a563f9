// A STUN binding client (RFC 5389) over one UDP socket: asks a server which address
// and port it sees the socket's datagrams come from.
//
// One transaction id is kept for the whole exchange: the request (with the SOFTWARE
// attribute) is sent again every `retransmit` until a response to that transaction
// arrives from the server's own address, and the exchange is given up after
// `give_up`. Datagrams from other senders, of other transactions or that are no
// well-formed STUN message are skipped. A success response gives its
// XOR-MAPPED-ADDRESS, else its MAPPED-ADDRESS; an error response fails the exchange.
//
// Errors: "STUN server returned error {code}: {reason}", "STUN response without a
// mapped address", "STUN request timed out", "STUN request cancelled" (the socket was
// closed or cancelled meanwhile), and the socket's send and receive errors.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "libs/qmz_common/src/error/error.h"
#include "libs/qmz_common/src/helpers/async.h"

namespace libvantorel::common {

using UdpEndpoint = boost::asio::ip::udp::endpoint;
using StunTransactionId = std::array<std::uint8_t, 12>;

inline constexpr std::string_view kStunSoftware = "Vantorel";

struct StunTiming {
  std::chrono::milliseconds retransmit{1000};
  std::chrono::milliseconds give_up{10000};
};

// A binding request of this transaction, carrying `software` as its SOFTWARE attribute.
std::vector<std::uint8_t> stun_binding_request(const StunTransactionId& id, std::string_view software);

// What a datagram says about the transaction: nothing when it is not a well-formed
// binding response to it; else the mapped address or the error it reports.
std::optional<qmz_common::Result<UdpEndpoint>> read_stun_response(std::span<const std::uint8_t> datagram,
                                                                  const StunTransactionId& id);

// The whole exchange with `server` on `socket` (open, of the server's family).
qmz_common::Task<qmz_common::Result<UdpEndpoint>> stun_binding(boost::asio::ip::udp::socket& socket,
                                                               UdpEndpoint server,
                                                               StunTiming timing = {});

}  // namespace libvantorel::common
