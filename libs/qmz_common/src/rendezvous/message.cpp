// The generic reader and writer behind every rendezvous message: both walk the
// message's descriptor table. The writer computes the sizes bottom-up once (recorded
// in each message), allocates the output once and fills it; the reader checks every
// octet against the bounds of the extent it is in.
#include "libs/qmz_common/src/rendezvous/message.h"

#include <bit>
#include <cstring>
#include <limits>
#include <optional>

#include "libs/qmz_common/src/helpers/utf8.h"
#include "libs/qmz_common/src/rendezvous/descriptor.h"

namespace qmz_common::rendezvous {

namespace {

// ---- Writing ------------------------------------------------------------------------

constexpr std::size_t varint_size(std::uint64_t v) noexcept {
  // One octet carries seven bits, so this rounds the bit count up to sevenths. The v | 1 makes
  // zero count as one bit: 0 and 127 take 1 octet, 128 (8 bits) takes (8 + 6) / 7 = 2, and a full
  // 64-bit value takes 10.
  return static_cast<std::size_t>(std::bit_width(v | 1) + 6) / 7;
}

// The varint of a scalar as the wire carries it: int32 sign-extended to 64 bits.
std::uint64_t scalar_bits(Kind kind, const void* value) noexcept {
  // The sign extension makes a negative int32 cost ten octets, and the reader relies on it to get
  // the sign back. The kinds with a length never come here; their callers handle them first.
  switch (kind) {
    case Kind::Int32:
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(*static_cast<const std::int32_t*>(value)));
    case Kind::Uint32: return *static_cast<const std::uint32_t*>(value);
    case Kind::Int64: return static_cast<std::uint64_t>(*static_cast<const std::int64_t*>(value));
    case Kind::Bool: return *static_cast<const bool*>(value) ? 1 : 0;
    default: return 0;
  }
}

// Declared ahead because value_size and message_size call each other for nested messages.
std::size_t message_size(const MessageDesc& desc, const MessageBase& m);

// The size of one value after its tag: a varint, or a length and the octets.
std::size_t value_size(const FieldDesc& f, const void* value) {
  switch (f.kind) {
    case Kind::String: {
      const std::size_t n = static_cast<const std::string*>(value)->size();
      return varint_size(n) + n;
    }
    case Kind::Bytes: {
      const std::size_t n = static_cast<const Blob*>(value)->size();
      return varint_size(n) + n;
    }
    case Kind::Message: {
      // Measuring a sub-message also records its cached_size, which write_message later uses as
      // the length prefix.
      const std::size_t n = message_size(*f.message, *static_cast<const MessageBase*>(value));
      return varint_size(n) + n;
    }
    default: return varint_size(scalar_bits(f.kind, value));
  }
}

// Must visit the same fields in the same order as write_message, which is why both use
// for_each_written<true>. It stores the size through a const reference, so two threads must not
// encode the same message object at once.
std::size_t message_size(const MessageDesc& desc, const MessageBase& m) {
  std::size_t total = 0;
  for_each_written<true>(desc, m, [&](const FieldDesc& f, const void* v) {
    // The tag is itself a varint: field 15 of wire type 2 gives 15 << 3 | 2 = 122, one octet,
    // while field 16 gives 130, two octets.
    total += varint_size(f.tag()) + value_size(f, v);
  });
  // The retained octets already include their tag, so nothing is added for one here.
  for (const UnknownField& u : m.unknown_fields) total += u.encoded.size();
  // Sizes beyond 32 bits are refused at the top, before any is used.
  m.cached_size = static_cast<std::uint32_t>(std::min<std::size_t>(total, UINT32_MAX));
  return total;
}

// Low seven bits first, with the high bit set on each octet but the last: 300 is written as AC 02.
// The caller must have room for varint_size(v) octets; the position after the last one is
// returned.
std::uint8_t* put_varint(std::uint8_t* p, std::uint64_t v) noexcept {
  while (v >= 0x80) {
    *p++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(v);
  return p;
}

std::uint8_t* put_octets(std::uint8_t* p, const void* data, std::size_t n) noexcept {
  p = put_varint(p, n);
  // An empty vector may hand out a null pointer, which memcpy must not be given even for zero
  // octets. Empty values do arrive here, as list elements or as the set member of a oneof.
  if (n != 0) std::memcpy(p, data, n);
  return p + n;
}

// Has no bounds checks: the buffer must hold the size message_size returned for this same message,
// with no change to it in between. Otherwise the length prefixes and the end of the buffer no
// longer fit the contents.
std::uint8_t* write_message(const MessageDesc& desc, const MessageBase& m, std::uint8_t* p) {
  for_each_written<true>(desc, m, [&](const FieldDesc& f, const void* v) {
    p = put_varint(p, f.tag());
    switch (f.kind) {
      case Kind::String: {
        const auto& s = *static_cast<const std::string*>(v);
        p = put_octets(p, s.data(), s.size());
        break;
      }
      case Kind::Bytes: {
        const auto& b = *static_cast<const Blob*>(v);
        p = put_octets(p, b.data(), b.size());
        break;
      }
      case Kind::Message: {
        const auto& sub = *static_cast<const MessageBase*>(v);
        // Reading the recorded size keeps the work linear; measuring again here would repeat the
        // whole subtree at each level of nesting.
        p = put_varint(p, sub.cached_size);
        p = write_message(*f.message, sub, p);
        break;
      }
      default: p = put_varint(p, scalar_bits(f.kind, v)); break;
    }
  });
  for (const UnknownField& u : m.unknown_fields) {
    std::memcpy(p, u.encoded.data(), u.encoded.size());
    p += u.encoded.size();
  }
  return p;
}

// ---- Reading ------------------------------------------------------------------------

enum class Cause {
  Eof,
  Varint,
  // Over32 is for tags and lengths, which are read as 32-bit varints. A field's own value that is
  // out of range gets Int32 or Uint32 instead.
  Over32,
  Tag,
  WireType,
  Utf8,
  Int32,
  Uint32,
  Recursion,
  Expansion,
};

std::string_view cause_text(Cause c) noexcept {
  switch (c) {
    case Cause::Eof: return "unexpected end of input";
    case Cause::Varint: return "incorrect varint";
    case Cause::Over32: return "value too large for 32 bits";
    case Cause::Tag: return "incorrect tag";
    case Cause::WireType: return "unexpected wire type";
    case Cause::Utf8: return "invalid UTF-8";
    case Cause::Int32: return "value too large for an int32";
    case Cause::Uint32: return "value too large for a uint32";
    case Cause::Recursion: return "over recursion limit";
    case Cause::Expansion: return "message expands beyond its size bound";
  }
  return "";
}

// A recursive descent over one input. The methods move the cursor p forward by reference and
// return false at the first failure, after fail() has noted the cause. Budget and cause are shared
// by all depths, so a Reader serves one decode only.
class Reader {
 public:
  Reader(unsigned limit, std::size_t input_size)
      : limit_(limit), budget_(input_size * kExpansionPerOctet + kExpansionAllowance) {}

  Cause cause() const noexcept { return cause_; }

  // Fills `m` from [p, end) at the given depth.
  bool message(const MessageDesc& desc, MessageBase& m, const std::uint8_t* p,
               const std::uint8_t* end, unsigned depth) {
    // Index of the table entry expected next. It only speeds up find(); fields may arrive in any
    // order.
    std::size_t hint = 0;
    while (p != end) {
      // Kept so that an unrecognised field can be stored with its tag as well as its value.
      const std::uint8_t* start = p;
      std::uint32_t number, wire;
      if (!tag(p, end, number, wire)) return false;
      const FieldDesc* f = find(desc, number, hint);
      // A known number with another wire type falls through and is treated like an unknown one.
      if (f != nullptr && f->wire_type() == wire) {
        if (!field(*f, m, p, end, depth)) return false;
        continue;
      }
      if (wire == 3) {
        if (!skip_group(number, p, end, depth)) return false;
        continue;
      }
      // The end tag of an opened group is consumed in skip_group, so one seen here has no start.
      if (wire == 4) return fail(Cause::WireType);
      if (!skip_value(wire, p, end)) return false;
      if (m.unknown_fields.empty()) {
        // The field just skipped plus those still to come in this message, so one reservation
        // covers them all.
        const std::size_t n = 1 + count_ahead(p, end, depth, [&](std::uint32_t num, std::uint32_t w) {
          std::size_t h = 0;
          const FieldDesc* known = find(desc, num, h);
          // Must select exactly what this loop retains: no groups, and no field that matches the
          // table in both number and wire type. If the two drift apart, the budget is charged for
          // the wrong count.
          return w != 3 && (known == nullptr || known->wire_type() != w);
        });
        if (!charge(n, sizeof(UnknownField))) return false;
        m.unknown_fields.reserve(n);
      }
      m.unknown_fields.push_back(
          {number, std::string(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start))});
    }
    return true;
  }

 private:
  bool fail(Cause c) noexcept {
    cause_ = c;
    return false;
  }

  bool varint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& out) {
    // Shortcut for values below 128, which fit in one octet.
    if (p != end && *p < 0x80) {
      out = *p++;
      return true;
    }
    std::uint64_t v = 0;
    for (unsigned i = 0; i < 10; ++i) {
      if (p == end) return fail(Cause::Eof);
      const std::uint8_t b = *p++;
      // Nine octets supply 63 bits, so the tenth may only add bit 63. Anything above 1 would
      // overflow or continue past ten octets. Longer encodings than needed are accepted: 80 00
      // reads as 0.
      if (i == 9 && b > 1) return fail(Cause::Varint);
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) {
        out = v;
        return true;
      }
    }
    return fail(Cause::Varint);  // not reached: a tenth octet with a continuation is above 1
  }

  bool varint32(const std::uint8_t*& p, const std::uint8_t* end, std::uint32_t& out) {
    std::uint64_t v;
    if (!varint(p, end, v)) return false;
    if (v > UINT32_MAX) return fail(Cause::Over32);
    out = static_cast<std::uint32_t>(v);
    return true;
  }

  bool tag(const std::uint8_t*& p, const std::uint8_t* end, std::uint32_t& number, std::uint32_t& wire) {
    std::uint32_t t;
    if (!varint32(p, end, t)) return false;
    number = t >> 3;
    wire = t & 7;
    // For example 0x0A is number 1 with wire type 2. Wire types 6 and 7 do not exist in the
    // format, and field number 0 is reserved.
    if (number == 0 || wire == 6 || wire == 7) return fail(Cause::Tag);
    return true;
  }

  // The extent of a length-delimited value: [p, p + n) within [p, end).
  bool extent(const std::uint8_t*& p, const std::uint8_t* end, std::size_t& n) {
    std::uint32_t len;
    if (!varint32(p, end, len)) return false;
    // Compares with what remains instead of forming p + len, which could point past the buffer. On
    // success p stays at the first octet of the value; the caller moves it on.
    if (len > static_cast<std::size_t>(end - p)) return fail(Cause::Eof);
    n = len;
    return true;
  }

  static const FieldDesc* find(const MessageDesc& desc, std::uint32_t number, std::size_t& hint) {
    const auto fields = desc.fields;
    // Fields written in ascending order hit here without a search. A further element of a repeated
    // field misses, since the hint already points past it, and goes through the scan.
    if (hint < fields.size() && fields[hint].number == number) return &fields[hint++];
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].number == number) {
        hint = i + 1;
        return &fields[i];
      }
    return nullptr;
  }

  bool field(const FieldDesc& f, MessageBase& m, const std::uint8_t*& p, const std::uint8_t* end,
             unsigned depth) {
    // The storage is prepared before the value is read, so a failure in value() leaves a fresh or
    // partly filled member behind.
    void* at = f.at(m);
    switch (f.label) {
      case Label::Singular: break;
      case Label::Choice: at = f.choice_set(at); break;
      case Label::Optional: at = f.message->optional_reset(at); break;
      case Label::Repeated:
        // Only the first element triggers the count, which runs to the end of this message. Later
        // elements, even with other fields in between, use the room already made and paid for.
        if (repeated_size(f, at) == 0) {
          const std::size_t n = count_ahead(p, end, depth, [&](std::uint32_t num, std::uint32_t w) {
            return num == f.number && w == f.wire_type();
          }, f.wire_type());
          if (!charge(n, repeated_element_size(f))) return false;
          repeated_reserve(f, at, n);
        }
        at = repeated_append(f, at);
        break;
    }
    return value(f, at, p, end, depth);
  }

  // The elements of a list are counted before the first one is stored, so the list is
  // made once at its exact size, and only when the frame's bound allows it.
  bool charge(std::size_t n, std::size_t element_size) {
    // Dividing avoids an overflow in n * element_size. With 1000 left and elements of 32, up to 31
    // pass and leave 8. Nothing is given back when a later field replaces a sub-message, so the
    // bound covers all the room made during the decode.
    if (n > budget_ / element_size) return fail(Cause::Expansion);
    budget_ -= n * element_size;
    return true;
  }
  // How many of the fields in [p, end) `match` (number, wire type) selects; with
  // `pending_wire` set, p is right after a tag of that wire type and its value, which
  // counts as one, comes first. The walk stops where the input stops making sense: the
  // parse itself fails there, with its own cause.
  template <class Match>
  std::size_t count_ahead(const std::uint8_t* p, const std::uint8_t* end, unsigned depth, Match match,
                          std::optional<std::uint32_t> pending_wire = std::nullopt) {
    // The skipping methods set cause_ when they fail, but a failure while looking ahead is not yet
    // the result of the parse, so the cause is put back on every way out.
    const Cause saved = cause_;
    std::size_t n = 0;
    if (pending_wire) {
      // Still 1, because the caller is about to append the element whose value then fails to
      // parse.
      if (!skip_value(*pending_wire, p, end)) return cause_ = saved, 1;
      n = 1;
    }
    while (p != end) {
      std::uint32_t number, wire;
      if (!tag(p, end, number, wire) || wire == 4) break;
      // Sub-messages are passed over by their length alone; their contents are checked only when
      // the parse reaches them.
      if (wire == 3 ? !skip_group(number, p, end, depth) : !skip_value(wire, p, end)) break;
      if (match(number, wire)) ++n;
    }
    cause_ = saved;
    return n;
  }

  bool value(const FieldDesc& f, void* at, const std::uint8_t*& p, const std::uint8_t* end,
             unsigned depth) {
    switch (f.kind) {
      case Kind::Int32: {
        std::uint64_t v;
        if (!varint(p, end, v)) return false;
        // The wrap to signed turns the ten-octet form of -1 back into -1. A five-octet 4294967295
        // stays positive and is refused below, not cut down to -1.
        const auto s = static_cast<std::int64_t>(v);
        if (s < INT32_MIN || s > INT32_MAX) return fail(Cause::Int32);
        *static_cast<std::int32_t*>(at) = static_cast<std::int32_t>(s);
        return true;
      }
      case Kind::Uint32: {
        std::uint64_t v;
        if (!varint(p, end, v)) return false;
        if (v > UINT32_MAX) return fail(Cause::Uint32);
        *static_cast<std::uint32_t*>(at) = static_cast<std::uint32_t>(v);
        return true;
      }
      case Kind::Int64: {
        std::uint64_t v;
        if (!varint(p, end, v)) return false;
        *static_cast<std::int64_t*>(at) = static_cast<std::int64_t>(v);
        return true;
      }
      case Kind::Bool: {
        // Read at full width, so any non-zero varint counts as true, not just 1.
        std::uint64_t v;
        if (!varint(p, end, v)) return false;
        *static_cast<bool*>(at) = v != 0;
        return true;
      }
      case Kind::String: {
        std::size_t n;
        if (!extent(p, end, n)) return false;
        const std::string_view text(reinterpret_cast<const char*>(p), n);
        // Checked before the copy, so invalid text never reaches the message.
        if (!is_valid_utf8(text)) return fail(Cause::Utf8);
        static_cast<std::string*>(at)->assign(text);
        p += n;
        return true;
      }
      case Kind::Bytes: {
        std::size_t n;
        if (!extent(p, end, n)) return false;
        static_cast<Blob*>(at)->assign(p, p + n);
        p += n;
        return true;
      }
      case Kind::Message: {
        std::size_t n;
        if (!extent(p, end, n)) return false;
        // The outermost message is at depth 0, so with a limit of 100 a sub-message at depth 100
        // is still read and one inside it is refused. The check bounds the use of the call stack.
        if (depth >= limit_) return fail(Cause::Recursion);
        // The inner call gets p + n as its end, so nothing nested can read beyond its own length.
        // It takes p by value, hence the step forward afterwards.
        if (!message(*f.message, *static_cast<MessageBase*>(at), p, p + n, depth + 1)) return false;
        p += n;
        return true;
      }
    }
    return true;
  }

  // An unrecognised value of wire type 0, 1, 2 or 5.
  bool skip_value(std::uint32_t wire, const std::uint8_t*& p, const std::uint8_t* end) {
    std::size_t n = 0;
    switch (wire) {
      case 0: {
        std::uint64_t v;
        return varint(p, end, v);
      }
      case 1: n = 8; break;
      case 5: n = 4; break;
      case 2:
        if (!extent(p, end, n)) return false;
        break;
      // Callers deal with wire types 3 and 4 themselves and tag() has refused 6 and 7.
      default: return fail(Cause::Tag);
    }
    // Needed for the fixed widths of 8 and 4; a length-delimited value was already checked in
    // extent().
    if (n > static_cast<std::size_t>(end - p)) return fail(Cause::Eof);
    p += n;
    return true;
  }

  // After a start-group tag: everything up to its end-group tag, nested groups
  // included. A group is one level deeper than the message it sits in.
  bool skip_group(std::uint32_t number, const std::uint8_t*& p, const std::uint8_t* end,
                  unsigned depth) {
    if (depth >= limit_) return fail(Cause::Recursion);
    while (true) {
      if (p == end) return fail(Cause::Eof);
      std::uint32_t inner, wire;
      if (!tag(p, end, inner, wire)) return false;
      // The end tag must carry the number of the innermost open group; groups cannot overlap.
      if (wire == 4) return inner == number ? true : fail(Cause::WireType);
      if (wire == 3) {
        if (!skip_group(inner, p, end, depth + 1)) return false;
      } else if (!skip_value(wire, p, end)) {
        return false;
      }
    }
  }

  unsigned limit_;
  std::size_t budget_;  // what lists may still hold in place
  Cause cause_ = Cause::Eof;
};

}  // namespace

Result<std::vector<std::uint8_t>> encode_message(const MessageDesc& desc, const MessageBase& message) {
  const std::size_t size = message_size(desc, message);
  // Comes before the allocation and the writing. A sub-message is never larger than the whole, so
  // once this passes no cached_size was clamped and every length prefix is exact.
  if (size > static_cast<std::size_t>(INT32_MAX)) return fail(ErrorKind::InvalidInput, "message too large");
  std::vector<std::uint8_t> out(size);
  std::uint8_t* end = write_message(desc, message, out.data());
  (void)end;  // == out.data() + size by construction
  return out;
}

Result<void> decode_message(const MessageDesc& desc, std::span<const std::uint8_t> input,
                            MessageBase& out, unsigned recursion_limit) {
  Reader reader(recursion_limit, input.size());
  // An empty input succeeds at once and leaves the message as it was handed in.
  if (!reader.message(desc, out, input.data(), input.data() + input.size(), 0))
    return fail(ErrorKind::InvalidData, std::string(cause_text(reader.cause())));
  return {};
}

Result<RendezvousEnvelope> parse_rendezvous_message(std::span<const std::uint8_t> input) {
  RendezvousEnvelope envelope;
  if (auto r = decode_message(kRendezvousEnvelopeDesc, input, envelope); !r)
    return std::unexpected(std::move(r.error()));
  return envelope;
}

// An envelope with no member and no retained fields gives an empty buffer, which parses back to an
// equal envelope.
Result<std::vector<std::uint8_t>> serialize_rendezvous_message(const RendezvousEnvelope& envelope) {
  return encode_message(kRendezvousEnvelopeDesc, envelope);
}

Result<SignedKeyExchangeParams> parse_signed_key_exchange_params(std::span<const std::uint8_t> input) {
  SignedKeyExchangeParams params;
  if (auto r = decode_message(kSignedKeyExchangeParamsDesc, input, params); !r)
    return std::unexpected(std::move(r.error()));
  return params;
}

Result<std::vector<std::uint8_t>> serialize_signed_key_exchange_params(
    const SignedKeyExchangeParams& params) {
  return encode_message(kSignedKeyExchangeParamsDesc, params);
}

std::optional<SignedKeyExchangeParams> parse_signed_kx_params(
    std::optional<std::span<const std::uint8_t>> opened) {
  // The label alone takes 11 octets, so a content this short could not match it anyway.
  if (!opened || opened->size() <= 10) return std::nullopt;
  const std::span<const std::uint8_t> text = *opened;
  // The length test must come first, as memcmp reads the full label length from the content.
  if (text.size() < kSignedParamsLabel.size() ||
      std::memcmp(text.data(), kSignedParamsLabel.data(), kSignedParamsLabel.size()) != 0)
    return std::nullopt;
  // A content of just the label leaves an empty rest, which parses to an empty key and version 0,
  // not to nothing.
  auto params = parse_signed_key_exchange_params(text.subspan(kSignedParamsLabel.size()));
  // The cause of a parse failure is dropped; the caller cannot tell it from a missing content or a
  // wrong label.
  if (!params) return std::nullopt;
  return std::move(*params);
}

}  // namespace qmz_common::rendezvous
