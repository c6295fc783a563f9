// The descriptor tables of the rendezvous messages, one per message type, and the
// generic code that reads and writes any message through them. A field entry names
// its number, its kind and how to reach its storage in a message value; the codec
// (message.cpp) and the developers' JSON form walk the same tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "libs/qmz_common/src/error/error.h"
#include "libs/qmz_common/src/rendezvous/message.h"

namespace qmz_common::rendezvous {

enum class Kind : std::uint8_t { Int32, Uint32, Int64, Bool, String, Bytes, Message };

// Singular: a plain member (scalar). Optional: a std::optional sub-message.
// Repeated: a std::vector. Choice: one alternative of the message's std::variant oneof.
enum class Label : std::uint8_t { Singular, Optional, Repeated, Choice };

struct MessageDesc;

struct FieldDesc {
  std::uint32_t number;
  Kind kind;
  Label label;
  std::string_view name;
  const MessageDesc* message;  // the sub-message's table (Kind::Message)
  // The member's storage (the whole variant for a Choice).
  void* (*at)(MessageBase&);
  // Choice: this alternative's value when it is the one set, else nullptr; and the
  // alternative set fresh (replacing whatever was set). A message alternative is
  // handed out as its MessageBase.
  void* (*choice_get)(void* variant);
  void* (*choice_set)(void* variant);
  // Choice: which alternative the variant holds (0: none), and this field's. The
  // alternatives of one oneof stand next to each other in the table, in order.
  std::size_t (*choice_which)(const void* variant);
  std::size_t alternative;
  std::size_t alternatives;  // of the whole oneof

  std::uint32_t wire_type() const noexcept {
    return kind == Kind::String || kind == Kind::Bytes || kind == Kind::Message ? 2 : 0;
  }
  std::uint32_t tag() const noexcept { return number << 3 | wire_type(); }
};

// A message type: its fields in ascending number, and how to handle containers of it
// (the std::optional and std::vector of a sub-message field).
struct MessageDesc {
  std::string_view name;
  std::span<const FieldDesc> fields;
  MessageBase* (*optional_get)(void* optional);  // nullptr when absent
  MessageBase* (*optional_reset)(void* optional);  // a fresh empty message
  std::size_t (*vector_size)(const void* vector);
  MessageBase* (*vector_at)(void* vector, std::size_t i);
  MessageBase* (*vector_append)(void* vector);  // a fresh empty element
};

extern const MessageDesc kRendezvousEnvelopeDesc;
extern const MessageDesc kSignedKeyExchangeParamsDesc;

inline constexpr unsigned kRecursionLimit = 100;

// Any message by its table. decode_message fills a default-made `out`; on failure
// `out` is left partly filled and must be dropped.
Result<std::vector<std::uint8_t>> encode_message(const MessageDesc& desc, const MessageBase& message);
Result<void> decode_message(const MessageDesc& desc, std::span<const std::uint8_t> input,
                            MessageBase& out, unsigned recursion_limit = kRecursionLimit);

}  // namespace qmz_common::rendezvous
