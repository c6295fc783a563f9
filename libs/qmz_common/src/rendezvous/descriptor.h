// The descriptor tables of the rendezvous messages, one per message type, and the
// generic code that reads and writes any message through them. A field entry names
// its number, its kind and how to reach its storage in a message value; the codec
// (message.cpp) and the developers' JSON form walk the same tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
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
  void (*vector_reserve)(void* vector, std::size_t n);
  std::size_t element_size;  // what one element of a vector of it holds in place
};

// A scalar, text or byte string at the default value (left out when written).
inline bool is_default_value(Kind kind, const void* v) noexcept {
  switch (kind) {
    case Kind::Int32: return *static_cast<const std::int32_t*>(v) == 0;
    case Kind::Uint32: return *static_cast<const std::uint32_t*>(v) == 0;
    case Kind::Int64: return *static_cast<const std::int64_t*>(v) == 0;
    case Kind::Bool: return !*static_cast<const bool*>(v);
    case Kind::String: return static_cast<const std::string*>(v)->empty();
    case Kind::Bytes: return static_cast<const Blob*>(v)->empty();
    case Kind::Message: return false;
  }
  return false;
}

// The elements of a repeated field (texts, byte strings or messages).
inline std::size_t repeated_size(const FieldDesc& f, const void* vec) noexcept {
  switch (f.kind) {
    case Kind::String: return static_cast<const std::vector<std::string>*>(vec)->size();
    case Kind::Bytes: return static_cast<const std::vector<Blob>*>(vec)->size();
    default: return f.message->vector_size(vec);
  }
}
inline const void* repeated_element(const FieldDesc& f, void* vec, std::size_t i) noexcept {
  switch (f.kind) {
    case Kind::String: return &(*static_cast<std::vector<std::string>*>(vec))[i];
    case Kind::Bytes: return &(*static_cast<std::vector<Blob>*>(vec))[i];
    default: return f.message->vector_at(vec, i);
  }
}
// Room for n elements, and what one element holds in place.
inline void repeated_reserve(const FieldDesc& f, void* vec, std::size_t n) {
  switch (f.kind) {
    case Kind::String: static_cast<std::vector<std::string>*>(vec)->reserve(n); break;
    case Kind::Bytes: static_cast<std::vector<Blob>*>(vec)->reserve(n); break;
    default: f.message->vector_reserve(vec, n); break;
  }
}
inline std::size_t repeated_element_size(const FieldDesc& f) noexcept {
  switch (f.kind) {
    case Kind::String: return sizeof(std::string);
    case Kind::Bytes: return sizeof(Blob);
    default: return f.message->element_size;
  }
}
// A fresh empty element at the end.
inline void* repeated_append(const FieldDesc& f, void* vec) {
  switch (f.kind) {
    case Kind::String: return &static_cast<std::vector<std::string>*>(vec)->emplace_back();
    case Kind::Bytes: return &static_cast<std::vector<Blob>*>(vec)->emplace_back();
    default: return f.message->vector_append(vec);
  }
}

// Calls fn(field, value) for what a message writes, in writing order: the fields
// outside the oneof in ascending number (scalars not at their default, present
// sub-messages, repeated fields), then the oneof's set member. A repeated field comes
// once per element with kEachElement, else once as its container when not empty.
template <bool kEachElement, class F>
void for_each_written(const MessageDesc& desc, const MessageBase& cm, F&& fn) {
  auto& m = const_cast<MessageBase&>(cm);  // the accessors serve both directions
  const FieldDesc* choice = nullptr;
  const void* choice_value = nullptr;
  const auto fields = desc.fields;
  for (std::size_t k = 0; k < fields.size(); ++k) {
    const FieldDesc& f = fields[k];
    switch (f.label) {
      case Label::Singular:
        if (void* at = f.at(m); !is_default_value(f.kind, at)) fn(f, static_cast<const void*>(at));
        break;
      case Label::Optional:
        if (const MessageBase* sub = f.message->optional_get(f.at(m))) fn(f, static_cast<const void*>(sub));
        break;
      case Label::Repeated: {
        void* vec = f.at(m);
        const std::size_t n = repeated_size(f, vec);
        if constexpr (kEachElement) {
          for (std::size_t i = 0; i < n; ++i) fn(f, repeated_element(f, vec, i));
        } else if (n != 0) {
          fn(f, static_cast<const void*>(vec));
        }
        break;
      }
      case Label::Choice:
        // The set alternative, found once from the first field of the oneof.
        if (f.alternative == 1) {
          void* at = f.at(m);
          if (const std::size_t i = f.choice_which(at); i != 0) {
            choice = &f + (i - 1);
            choice_value = choice->choice_get(at);
          }
          k += f.alternatives - 1;  // past the other alternatives
        }
        break;
    }
  }
  if (choice != nullptr) fn(*choice, choice_value);
}

extern const MessageDesc kRendezvousEnvelopeDesc;
extern const MessageDesc kSignedKeyExchangeParamsDesc;

inline constexpr unsigned kRecursionLimit = 100;

// What the elements of repeated fields and the retained unrecognised fields may hold in
// place, per octet of input, plus a fixed allowance for small frames. An empty element
// costs two octets on the wire but tens of octets in memory, so without a bound a
// frame could expand many times over before anything in it is trusted. Texts and byte
// strings need no share: they never hold more than the octets they came from.
inline constexpr std::size_t kExpansionPerOctet = 4;
inline constexpr std::size_t kExpansionAllowance = 1024 * 1024;

// Any message by its table. decode_message fills a default-made `out`; on failure
// `out` is left partly filled and must be dropped. It refuses an input whose repeated
// elements and unrecognised fields would hold more than the expansion bound above, before
// making room for them.
Result<std::vector<std::uint8_t>> encode_message(const MessageDesc& desc, const MessageBase& message);
Result<void> decode_message(const MessageDesc& desc, std::span<const std::uint8_t> input,
                            MessageBase& out, unsigned recursion_limit = kRecursionLimit);

}  // namespace qmz_common::rendezvous
