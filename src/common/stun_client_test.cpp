/*
 * Checks the request's bytes and the reading of responses on fixed data, then whole exchanges over
 * real loopback UDP. The first two tests work on datagrams in memory, all for the transaction kId.
 * The others let an Exchange run the client on the test's own thread while a FakeStunServer
 * answers from a second thread as its script says. What the server recorded then shows how often,
 * when and with which transaction id the client sent.
 */
#include "src/common/stun_client.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "src/common/stun_test_support.h"

namespace libvantorel::common {
namespace {

namespace asio = boost::asio;
using testing::address_attribute;
using testing::Blob;
using testing::error_attribute;
using testing::FakeStunServer;
using testing::stun_response;
using namespace std::chrono_literals;

const StunTransactionId kId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

UdpEndpoint v6(const char* a, unsigned short port) { return UdpEndpoint(asio::ip::make_address_v6(a), port); }

TEST(StunClient, BindingRequestCarriesTheSoftwareAttribute) {
  // The length field 0x000C counts what follows the 20-byte header: 4 bytes of attribute header
  // plus the 8 of "Vantorel", which need no padding.
  const Blob expected = {0x00, 0x01, 0x00, 0x0C, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                         0x80, 0x22, 0x00, 0x08, 'V', 'a', 'n', 't', 'o', 'r', 'e', 'l'};
  EXPECT_EQ(stun_binding_request(kId, "Vantorel"), expected);
  // Five bytes of text take up eight, so the datagram has 20 + 4 + 8 = 32 bytes and its length
  // field reads 12.
  const Blob padded = stun_binding_request(kId, "abcde");
  EXPECT_EQ(padded.size(), 20u + 4 + 8);
  EXPECT_EQ(padded[3], 12);  // length counts the padding
  EXPECT_EQ(padded[23], 5);  // the attribute's length does not
  EXPECT_EQ(Blob(padded.end() - 3, padded.end()), Blob(3, 0));
}

TEST(StunClient, ResponsesToTheTransaction) {
  const Blob request = stun_binding_request(kId, "Vantorel");
  const auto mapped = v6("2001:db8::7", 4444);
  const auto other = v6("2001:db8::9", 9);
  const auto v4 = UdpEndpoint(asio::ip::make_address_v4("192.0.2.1"), 5555);
  const Blob xor_attr = address_attribute(request, mapped, true);
  const Blob plain_other = address_attribute(request, other, false);

  // The header still announces 24 bytes of attributes, but only 23 are left.
  Blob truncated = stun_response(request, 0x0101, {xor_attr});
  truncated.pop_back();
  Blob bad_length = stun_response(request, 0x0101, {xor_attr});
  // The length goes from 24 to 28, still a multiple of four, so the overrun is the only thing
  // wrong with the message.
  bad_length[3] += 4;
  Blob other_id = stun_response(request, 0x0101, {xor_attr});
  // Byte 19 is the last one of the transaction id; one flipped bit makes it another transaction.
  other_id[19] ^= 1;
  // The attribute claims 0x40 = 64 bytes of value where 4 follow, while the header's own length of
  // 8 is right.
  Blob short_attribute = stun_response(request, 0x0101, {Blob{0x00, 0x20, 0x00, 0x40, 0, 0, 0, 0}});

  struct Row {
    const char* what;
    Blob datagram;
    std::optional<std::string> result;  // endpoint text or "error: ..."; none: ignored
  } rows[] = {
      {"xor-mapped", stun_response(request, 0x0101, {xor_attr}), "[2001:db8::7]:4444"},
      {"xor-mapped wins over mapped", stun_response(request, 0x0101, {plain_other, xor_attr}), "[2001:db8::7]:4444"},
      {"mapped alone", stun_response(request, 0x0101, {plain_other}), "[2001:db8::9]:9"},
      {"IPv4 xor-mapped", stun_response(request, 0x0101, {address_attribute(request, v4, true)}), "192.0.2.1:5555"},
      {"error response", stun_response(request, 0x0111, {error_attribute(420, "Unknown\nAttribute")}),
       "error: STUN server returned error 420: Unknown\\u{a}Attribute"},
      {"error without a code", stun_response(request, 0x0111, {}), "error: STUN server returned error without a code"},
      {"no address", stun_response(request, 0x0101, {}), "error: STUN response without a mapped address"},
      {"a request", stun_response(request, 0x0001, {xor_attr}), std::nullopt},
      {"another transaction", other_id, std::nullopt},
      {"truncated", truncated, std::nullopt},
      {"length beyond the datagram", bad_length, std::nullopt},
      {"attribute beyond the message", short_attribute, std::nullopt},
      {"header only, cut", Blob(request.begin(), request.begin() + 19), std::nullopt},
  };
  for (const auto& row : rows) {
    StunTransactionId id = kId;
    const auto r = read_stun_response(row.datagram, id);
    // Ignored means an empty optional, on which the client keeps waiting; an error Result would
    // end the exchange.
    if (!row.result) {
      EXPECT_FALSE(r) << row.what;
      continue;
    }
    ASSERT_TRUE(r) << row.what;
    const std::string got = *r ? (r->value().address().is_v6() ? "[" + r->value().address().to_string() + "]"
                                                                : r->value().address().to_string()) +
                                     ":" + std::to_string(r->value().port())
                               : "error: " + r->error().message();
    EXPECT_EQ(got, *row.result) << row.what;
  }
}

// The client's side of an exchange. runtime is declared before socket because the socket is built
// on it and has to be destroyed first.
struct Exchange {
  asio::io_context runtime;
  // Port 0 lets the system pick a free port, so tests do not collide.
  asio::ip::udp::socket socket{runtime, UdpEndpoint(asio::ip::address_v6::any(), 0)};

  qmz_common::Result<UdpEndpoint> run(const UdpEndpoint& server, StunTiming timing) {
    return qmz_common::block_on(runtime, stun_binding(socket, server, timing));
  }
};

TEST(StunClient, RetransmitsOneTransactionUntilALateAnswer) {
  const auto mapped = v6("2001:db8::1", 1234);
  FakeStunServer server([&](const FakeStunServer::Request& r, std::size_t i) -> std::optional<Blob> {
    // Requests 0 and 1 stay unanswered, so two retransmit waits must pass before the third gets
    // its answer, at about 200 ms of the 2000 allowed.
    if (i < 2) return std::nullopt;
    return stun_response(r.bytes, 0x0101, {address_attribute(r.bytes, mapped, true)});
  });
  Exchange ex;
  const auto got = ex.run(server.endpoint(), {100ms, 2000ms});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, mapped);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    // Bytes 8 to 19 are the transaction id; a new id for each send would fail here.
    EXPECT_EQ(Blob(r.bytes.begin() + 8, r.bytes.begin() + 20), Blob(requests[0].bytes.begin() + 8,
                                                                     requests[0].bytes.begin() + 20));
    // The text starts at byte 24, after the 20-byte header and the 4-byte attribute header.
    EXPECT_EQ(std::string(r.bytes.begin() + 24, r.bytes.end()), "Vantorel");
  }
  // The times are taken on arrival at the server, so a first request that is noticed late shortens
  // the measured gap; 10 ms are allowed for that.
  EXPECT_GE(requests[1].at - requests[0].at, 90ms);
  EXPECT_GE(requests[2].at - requests[1].at, 90ms);
}

TEST(StunClient, GivesUpAfterItsTime) {
  FakeStunServer server([](const FakeStunServer::Request&, std::size_t) { return std::optional<Blob>(); });
  Exchange ex;
  const auto start = std::chrono::steady_clock::now();
  // 450 ms lies between the sends due at 400 and 500 ms, which keeps the count clear of either
  // edge.
  const auto got = ex.run(server.endpoint(), {100ms, 450ms});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "STUN request timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
  EXPECT_GE(server.requests().size(), 4u);  // at 0, 100, 200, 300 and, unless late, 400 ms
  EXPECT_LE(server.requests().size(), 5u);
}

TEST(StunClient, OnlyTheServerItselfAnswers) {
  const auto real = v6("2001:db8::1", 1);
  // Its script never answers; it is here for its socket, which has the server's address but
  // another port. It is declared before the server, so it outlives the server thread whose script
  // uses it.
  FakeStunServer forger([](const FakeStunServer::Request&, std::size_t) { return std::optional<Blob>(); });
  FakeStunServer server([&](const FakeStunServer::Request& r, std::size_t) -> std::optional<Blob> {
    // This response has the right transaction id and a well-formed address; only the port it comes
    // from differs.
    forger.send_to(r.from, stun_response(r.bytes, 0x0101, {address_attribute(r.bytes, v6("2001:db8::66", 6), true)}));
    // The pause lets the forger's datagram arrive first, so a client that took any sender's answer
    // would report 2001:db8::66.
    std::this_thread::sleep_for(20ms);
    return stun_response(r.bytes, 0x0101, {address_attribute(r.bytes, real, true)});
  });
  Exchange ex;
  const auto got = ex.run(server.endpoint(), {1000ms, 3000ms});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, real);
}

TEST(StunClient, AnErrorResponseFailsTheExchange) {
  FakeStunServer server([](const FakeStunServer::Request& r, std::size_t) -> std::optional<Blob> {
    return stun_response(r.bytes, 0x0111, {error_attribute(500, "Server Error")});
  });
  Exchange ex;
  // The empty braces keep the default timing with its first repeat after a second. The single
  // recorded request shows that the error ended the exchange without another try.
  const auto got = ex.run(server.endpoint(), {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "STUN server returned error 500: Server Error");
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace libvantorel::common
