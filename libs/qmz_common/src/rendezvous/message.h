// The rendezvous protocol's messages: every frame exchanged with a rendezvous server
// holds one serialised RendezvousEnvelope, a choice of one member message out of 24
// (Protocol Buffers wire format, proto3 rules). The messages are plain values; the
// codec behind them is table-driven (descriptor.h), so the rules below hold for every
// message alike.
//
// Writing: the fields outside a oneof in ascending number, then the set member of the
// message's oneof (always, whatever its value), then the retained unrecognised fields;
// singular scalars at their default are left out, present sub-messages always written
// (also empty), repeated fields element by element. One allocation of exactly the
// encoded size.
//
// Reading: the whole input or nothing. A later singular field, sub-message or oneof
// member replaces the earlier one whole (no merging); repeated fields append.
// Unrecognised fields (unknown numbers, or a known number with another wire type) are
// retained in their message; groups are skipped (they nest, and count towards the
// depth limit of 100). Errors carry exactly one of the causes:
//   "unexpected end of input", "incorrect varint", "value too large for 32 bits",
//   "incorrect tag", "unexpected wire type", "invalid UTF-8",
//   "value too large for an int32", "value too large for a uint32",
//   "over recursion limit",
// and "message expands beyond its size bound" for a frame whose lists and unrecognised
// fields would hold more than a few times its own size (descriptor.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/qmz_common/src/error/error.h"

namespace qmz_common::rendezvous {

using Blob = std::vector<std::uint8_t>;

// An unrecognised field as it was read: its number and its octets (tag and value).
struct UnknownField {
  std::uint32_t number = 0;
  std::string encoded;
  bool operator==(const UnknownField&) const = default;
};

// What every message carries besides its fields.
struct MessageBase {
  std::vector<UnknownField> unknown_fields;
  // The encoded size, recorded by the writer for the parent's length prefix; not part
  // of the value.
  mutable std::uint32_t cached_size = 0;
  bool operator==(const MessageBase& o) const { return unknown_fields == o.unknown_fields; }
};

struct WrappedNumber : MessageBase {
  std::int64_t value = 0;
  bool operator==(const WrappedNumber&) const = default;
};

struct WrappedText : MessageBase {
  std::string value;
  bool operator==(const WrappedText&) const = default;
};

struct HttpHeaderPair : MessageBase {
  std::string name;
  std::string value;
  bool operator==(const HttpHeaderPair&) const = default;
};

struct ServerListUpdate : MessageBase {
  std::int32_t serial = 0;
  std::vector<std::string> servers;
  bool operator==(const ServerListUpdate&) const = default;
};

struct TextNumberMessage : MessageBase {
  std::string text_1;
  std::int32_t number_2 = 0;
  bool operator==(const TextNumberMessage&) const = default;
};

struct FlagMessage : MessageBase {
  bool flag_2 = false;
  bool operator==(const FlagMessage&) const = default;
};

struct TwelveFieldMessage : MessageBase {
  std::string text_1;
  std::int32_t number_2 = 0;
  std::string text_3;
  std::int32_t number_4 = 0;
  std::string text_5;
  std::string text_6;
  std::int32_t number_7 = 0;
  bool flag_8 = false;
  std::int32_t number_9 = 0;
  Blob blob_10;
  std::string text_11;
  std::string text_12;
  bool operator==(const TwelveFieldMessage&) const = default;
};

struct TenFieldMessage : MessageBase {
  Blob blob_1;
  std::string text_2;
  std::int32_t number_3 = 0;
  std::int32_t number_4 = 0;
  bool flag_5 = false;
  std::int32_t number_6 = 0;
  Blob blob_7;
  std::optional<WrappedNumber> wrapped_number_8;
  std::optional<WrappedText> wrapped_text_9;
  std::string text_10;
  bool operator==(const TenFieldMessage&) const = default;
};

struct EightFieldMessage : MessageBase {
  Blob blob_1;
  std::string text_2;
  std::string text_3;
  std::int32_t number_4 = 0;
  std::string text_5;
  std::int32_t number_6 = 0;
  Blob blob_7;
  std::string text_8;
  bool operator==(const EightFieldMessage&) const = default;
};

struct TwelveFieldChoiceMessage : MessageBase {
  Blob blob_1;
  Blob blob_2;
  std::int32_t number_3 = 0;
  std::string text_4;
  std::variant<std::monostate, std::int32_t, bool> choice;  // 1: number_5, 2: flag_6
  std::string text_7;
  std::int32_t number_8 = 0;
  bool flag_9 = false;
  std::int32_t number_10 = 0;
  Blob blob_11;
  std::string text_12;
  bool operator==(const TwelveFieldChoiceMessage&) const = default;
};

struct FiveFieldWrappedMessage : MessageBase {
  Blob blob_1;
  std::string text_2;
  Blob blob_3;
  std::optional<WrappedNumber> wrapped_number_4;
  std::optional<WrappedText> wrapped_text_5;
  bool operator==(const FiveFieldWrappedMessage&) const = default;
};

struct SixFieldMessage : MessageBase {
  Blob blob_1;
  Blob blob_2;
  std::string text_3;
  std::string text_4;
  std::string text_5;
  Blob blob_6;
  bool operator==(const SixFieldMessage&) const = default;
};

struct FiveFieldMessage : MessageBase {
  std::string text_1;
  Blob blob_2;
  Blob blob_3;
  std::string text_4;
  bool flag_5 = false;
  bool operator==(const FiveFieldMessage&) const = default;
};

struct NumberPairMessage : MessageBase {
  std::int32_t number_1 = 0;
  std::int32_t number_2 = 0;
  bool operator==(const NumberPairMessage&) const = default;
};

struct TextMessage : MessageBase {
  std::string text_1;
  bool operator==(const TextMessage&) const = default;
};

struct ElevenFieldMessage : MessageBase {
  std::string text_1;
  std::string text_2;
  Blob blob_3;
  std::string text_4;
  bool flag_5 = false;
  std::string text_6;
  std::int32_t number_7 = 0;
  std::string text_8;
  std::optional<WrappedNumber> wrapped_number_9;
  std::optional<WrappedText> wrapped_text_10;
  std::string text_11;
  bool operator==(const ElevenFieldMessage&) const = default;
};

struct ElevenFieldChoiceMessage : MessageBase {
  Blob blob_1;
  std::string text_2;
  std::string text_3;
  std::variant<std::monostate, std::string, Blob> choice;  // 1: text_4, 2: blob_5
  std::string text_6;
  std::string text_7;
  std::int32_t number_9 = 0;
  Blob blob_10;
  std::int32_t number_11 = 0;
  std::string text_12;
  bool operator==(const ElevenFieldChoiceMessage&) const = default;
};

struct NatProbeRequest : MessageBase {
  std::int32_t serial = 0;
  bool operator==(const NatProbeRequest&) const = default;
};

struct NatProbeResponse : MessageBase {
  std::int32_t port = 0;
  std::optional<ServerListUpdate> server_list;
  bool operator==(const NatProbeResponse&) const = default;
};

struct SevenTextMessage : MessageBase {
  std::string text_1;
  std::string text_2;
  std::string text_3;
  std::string text_4;
  std::string text_5;
  std::string text_6;
  std::string text_7;
  bool operator==(const SevenTextMessage&) const = default;
};

struct TextListMessage : MessageBase {
  std::string text_1;
  std::vector<std::string> texts_2;
  bool operator==(const TextListMessage&) const = default;
};

struct BlobMessage : MessageBase {
  Blob blob_1;
  bool operator==(const BlobMessage&) const = default;
};

struct KeyExchangeMessage : MessageBase {
  std::vector<Blob> keys;
  std::uint32_t version = 0;
  Blob signed_params;
  bool operator==(const KeyExchangeMessage&) const = default;
};

struct HttpProxyRequest : MessageBase {
  std::string method;
  std::string url;
  std::vector<HttpHeaderPair> headers;
  Blob body;
  bool operator==(const HttpProxyRequest&) const = default;
};

struct HttpProxyResponse : MessageBase {
  std::int32_t status = 0;
  std::vector<HttpHeaderPair> headers;
  Blob body;
  std::string error;
  bool operator==(const HttpProxyResponse&) const = default;
};

struct FourFieldMessage : MessageBase {
  std::string text_1;
  Blob blob_2;
  std::string text_3;
  std::string text_4;
  bool operator==(const FourFieldMessage&) const = default;
};

struct SignedKeyExchangeParams : MessageBase {
  Blob key;
  std::uint32_t version = 0;
  bool operator==(const SignedKeyExchangeParams&) const = default;
};

struct RendezvousEnvelope : MessageBase {
  // Alternative i is the member of field number 5 + i.
  using Member = std::variant<std::monostate,
                              TextNumberMessage,  // 6 text_number_message
                              FlagMessage,  // 7 flag_message
                              TwelveFieldMessage,  // 8 twelve_field_message
                              TenFieldMessage,  // 9 ten_field_message
                              EightFieldMessage,  // 10 eight_field_message
                              TwelveFieldChoiceMessage,  // 11 twelve_field_choice_message
                              FiveFieldWrappedMessage,  // 12 five_field_wrapped_message
                              SixFieldMessage,  // 13 six_field_message
                              ServerListUpdate,  // 14 server_list_update
                              FiveFieldMessage,  // 15 five_field_message
                              NumberPairMessage,  // 16 number_pair_message
                              TextMessage,  // 17 text_message_17
                              ElevenFieldMessage,  // 18 eleven_field_message
                              ElevenFieldChoiceMessage,  // 19 eleven_field_choice_message
                              NatProbeRequest,  // 20 nat_probe_request
                              NatProbeResponse,  // 21 nat_probe_response
                              SevenTextMessage,  // 22 seven_text_message
                              TextListMessage,  // 23 text_list_message
                              BlobMessage,  // 24 blob_message
                              KeyExchangeMessage,  // 25 key_exchange_message
                              TextMessage,  // 26 text_message_26
                              HttpProxyRequest,  // 27 http_proxy_request
                              HttpProxyResponse,  // 28 http_proxy_response
                              FourFieldMessage>;  // 29 four_field_message
  Member member;
  bool operator==(const RendezvousEnvelope&) const = default;

  static constexpr std::size_t kTextNumberMessage = 1;
  static constexpr std::size_t kFlagMessage = 2;
  static constexpr std::size_t kTwelveFieldMessage = 3;
  static constexpr std::size_t kTenFieldMessage = 4;
  static constexpr std::size_t kEightFieldMessage = 5;
  static constexpr std::size_t kTwelveFieldChoiceMessage = 6;
  static constexpr std::size_t kFiveFieldWrappedMessage = 7;
  static constexpr std::size_t kSixFieldMessage = 8;
  static constexpr std::size_t kServerListUpdate = 9;
  static constexpr std::size_t kFiveFieldMessage = 10;
  static constexpr std::size_t kNumberPairMessage = 11;
  static constexpr std::size_t kTextMessage17 = 12;
  static constexpr std::size_t kElevenFieldMessage = 13;
  static constexpr std::size_t kElevenFieldChoiceMessage = 14;
  static constexpr std::size_t kNatProbeRequest = 15;
  static constexpr std::size_t kNatProbeResponse = 16;
  static constexpr std::size_t kSevenTextMessage = 17;
  static constexpr std::size_t kTextListMessage = 18;
  static constexpr std::size_t kBlobMessage = 19;
  static constexpr std::size_t kKeyExchangeMessage = 20;
  static constexpr std::size_t kTextMessage26 = 21;
  static constexpr std::size_t kHttpProxyRequest = 22;
  static constexpr std::size_t kHttpProxyResponse = 23;
  static constexpr std::size_t kFourFieldMessage = 24;
};

// The member of an envelope, or nothing when it holds none (or another one).
template <std::size_t I>
auto* member_if(RendezvousEnvelope& envelope) noexcept {
  return std::get_if<I>(&envelope.member);
}
template <std::size_t I>
const auto* member_if(const RendezvousEnvelope& envelope) noexcept {
  return std::get_if<I>(&envelope.member);
}
// The field number of the envelope's member; 0 when it holds none.
inline std::uint32_t member_number(const RendezvousEnvelope& envelope) noexcept {
  const std::size_t i = envelope.member.index();
  return i == 0 ? 0 : static_cast<std::uint32_t>(i + 5);
}

// The protocol's NAT types; the configuration stores the number, the log the name.
enum class NatType : std::int32_t { UNKNOWN_NAT = 0, ASYMMETRIC = 1, SYMMETRIC = 2 };
inline std::string_view nat_type_name(NatType type) noexcept {
  switch (type) {
    case NatType::ASYMMETRIC: return "ASYMMETRIC";
    case NatType::SYMMETRIC: return "SYMMETRIC";
    case NatType::UNKNOWN_NAT: break;
  }
  return "UNKNOWN_NAT";
}

// The octets of one frame's payload into an envelope; an error of one of the causes
// above, and then nothing of what had been read.
Result<RendezvousEnvelope> parse_rendezvous_message(std::span<const std::uint8_t> input);
// A new buffer holding the envelope's encoding. Fails only for a message of 2 GiB or
// more.
Result<std::vector<std::uint8_t>> serialize_rendezvous_message(const RendezvousEnvelope& envelope);

// The signed key-exchange parameters by the same rules (recursion limit 100).
Result<SignedKeyExchangeParams> parse_signed_key_exchange_params(std::span<const std::uint8_t> input);
Result<std::vector<std::uint8_t>> serialize_signed_key_exchange_params(
    const SignedKeyExchangeParams& params);

// The label in front of the serialised parameters inside the signed content.
inline constexpr std::string_view kSignedParamsLabel = "tvqx-params";

// The opened content of `signed_params` (nothing when it did not open) into the
// parameters: nothing for nothing, for a content of 10 octets or fewer, one that does
// not begin with the label, or parameters that do not parse.
std::optional<SignedKeyExchangeParams> parse_signed_kx_params(
    std::optional<std::span<const std::uint8_t>> opened);

}  // namespace qmz_common::rendezvous
