/*
 * Converts rendezvous envelopes to JSON and back by walking message descriptors, with no code for
 * single message types. Both directions recurse in the same way: a message goes through its
 * fields, a field through its value or elements, and a value of message kind starts over with its
 * own descriptor. Bytes travel as hexadecimal strings. Reading is strict and stops at the first
 * error, while writing has no failure path.
 */
#include "tools/vantorel-dev/rz_json.h"

#include <bitset>

#include <fmt/format.h>

#include "libs/qmz_common/src/json/codec.h"
#include "libs/qmz_common/src/json/document.h"
#include "libs/qmz_common/src/json/writer.h"
#include "libs/qmz_common/src/rendezvous/descriptor.h"
#include "tools/vantorel-dev/hex.h"

namespace vantorel_dev {

namespace {

namespace rz = qmz_common::rendezvous;
namespace json = qmz_common::json;
using json::ValueRef;

// Written for the reader's information only: read_message skips this key, so unknown fields do not
// survive a round trip.
constexpr std::string_view kUnknownKey = "_unknown";

// ---- Message to JSON ----------------------------------------------------------------

void write_message(std::string& out, const rz::MessageDesc& desc, const rz::MessageBase& m);

// v must point at the C++ type that f.kind stands for; the casts check nothing, so a descriptor
// that disagrees with its field breaks memory access.
void write_value(std::string& out, const rz::FieldDesc& f, const void* v) {
  switch (f.kind) {
    case rz::Kind::Int32: json::write_int(out, *static_cast<const std::int32_t*>(v)); break;
    case rz::Kind::Uint32: json::write_uint(out, *static_cast<const std::uint32_t*>(v)); break;
    case rz::Kind::Int64: json::write_int(out, *static_cast<const std::int64_t*>(v)); break;
    case rz::Kind::Bool: json::write_bool(out, *static_cast<const bool*>(v)); break;
    case rz::Kind::String: json::write_string(out, *static_cast<const std::string*>(v)); break;
    case rz::Kind::Bytes: json::write_string(out, to_hex(*static_cast<const rz::Blob*>(v))); break;
    case rz::Kind::Message: write_message(out, *f.message, *static_cast<const rz::MessageBase*>(v)); break;
  }
}

void write_repeated(std::string& out, const rz::FieldDesc& f, const void* cvec) {
  // The repeated-field helpers are called with a mutable pointer; here they only serve to read the
  // size and the elements.
  void* vec = const_cast<void*>(cvec);
  out.push_back('[');
  for (std::size_t i = 0; i < rz::repeated_size(f, vec); ++i) {
    if (i != 0) out.push_back(',');
    write_value(out, f, rz::repeated_element(f, vec, i));
  }
  out.push_back(']');
}

void write_message(std::string& out, const rz::MessageDesc& desc, const rz::MessageBase& m) {
  bool first = true;
  // The first key opens the object and later ones put a comma before themselves, so no caller
  // needs to know whether anything was written earlier.
  auto key = [&](std::string_view name) {
    out.push_back(first ? '{' : ',');
    first = false;
    json::write_string(out, name);
    out.push_back(':');
  };
  rz::for_each_written<false>(desc, m, [&](const rz::FieldDesc& f, const void* v) {
    key(f.name);
    if (f.label == rz::Label::Repeated) write_repeated(out, f, v);
    else write_value(out, f, v);
  });
  // Only the field numbers are shown, not their contents: unknown fields 7 and 9 give
  // "_unknown":[7,9].
  if (!m.unknown_fields.empty()) {
    key(kUnknownKey);
    out.push_back('[');
    for (std::size_t i = 0; i < m.unknown_fields.size(); ++i) {
      if (i != 0) out.push_back(',');
      json::write_uint(out, m.unknown_fields[i].number);
    }
    out.push_back(']');
  }
  // No key was written, so the brace is still missing; an empty message becomes "{}".
  if (first) out.push_back('{');
  out.push_back('}');
}

// ---- JSON to message ----------------------------------------------------------------

json::Status read_message(ValueRef in, const rz::MessageDesc& desc, rz::MessageBase& m);

// Mirror of write_value: at must point at storage of the type f.kind names, already constructed.
json::Status read_value(ValueRef in, const rz::FieldDesc& f, void* at) {
  switch (f.kind) {
    case rz::Kind::Int32: return json::read_value(in, *static_cast<std::int32_t*>(at));
    case rz::Kind::Uint32: return json::read_value(in, *static_cast<std::uint32_t*>(at));
    case rz::Kind::Int64: return json::read_value(in, *static_cast<std::int64_t*>(at));
    case rz::Kind::Bool: return json::read_value(in, *static_cast<bool*>(at));
    case rz::Kind::String: return json::read_value(in, *static_cast<std::string*>(at));
    case rz::Kind::Bytes: {
      if (!in.is_string()) return json::invalid_type(in, "a hex string");
      // An empty string is accepted and gives empty bytes. Either reason for a refusal, odd length
      // or a wrong digit, is reported as the same invalid value.
      HexBytes parsed = parse_hex_line(in.string());
      if (!parsed.error.empty()) return json::invalid_value(in, "a hex string");
      *static_cast<rz::Blob*>(at) = std::move(parsed.bytes);
      return {};
    }
    case rz::Kind::Message: return read_message(in, *f.message, *static_cast<rz::MessageBase*>(at));
  }
  return {};
}

// Prepares the place for the value according to the label, then lets read_value fill it. Optional
// fields get their place through f.message, so their descriptor must have one.
json::Status read_field(ValueRef in, const rz::FieldDesc& f, rz::MessageBase& m) {
  void* at = f.at(m);
  switch (f.label) {
    case rz::Label::Singular: return read_value(in, f, at);
    case rz::Label::Optional: return read_value(in, f, f.message->optional_reset(at));
    case rz::Label::Choice: return read_value(in, f, f.choice_set(at));
    case rz::Label::Repeated: break;
  }
  if (!in.is_array()) return json::invalid_type(in, "a sequence");
  for (ValueRef element : in.elements()) {
    // The element is appended first and read in place, so a bad element leaves a half-filled list
    // behind; envelope_from_json discards the whole envelope in that case.
    void* slot = rz::repeated_append(f, at);
    if (auto s = read_value(element, f, slot); !s) return s;
  }
  return {};
}

json::Status read_message(ValueRef in, const rz::MessageDesc& desc, rz::MessageBase& m) {
  if (!in.is_object()) return json::invalid_type(in, fmt::format("an object for {}", desc.name));
  // Indexed by position in desc.fields with no range check, so a descriptor may hold at most 64
  // fields.
  std::bitset<64> seen;
  // One pointer serves the whole message: all Choice fields of a descriptor count as members of a
  // single oneof.
  const rz::FieldDesc* choice = nullptr;
  for (const auto& member : in.members()) {
    if (member.key == kUnknownKey) continue;
    std::size_t i = 0;
    while (i < desc.fields.size() && desc.fields[i].name != member.key) ++i;
    if (i == desc.fields.size())
      return qmz_common::fail(qmz_common::ErrorKind::InvalidData,
                              fmt::format("unknown field `{}` in {}", member.key, desc.name));
    // Tested before the oneof rule, so a choice given twice is reported as a duplicate and not as
    // a clash with itself.
    if (seen[i]) return json::duplicate_field(member.key);
    seen[i] = true;
    const rz::FieldDesc& f = desc.fields[i];
    if (f.label == rz::Label::Choice) {
      if (choice != nullptr)
        return qmz_common::fail(qmz_common::ErrorKind::InvalidData,
                                fmt::format("`{}` and `{}` of one oneof in {}", choice->name, f.name,
                                            desc.name));
      choice = &f;
    }
    if (auto s = read_field(member.value, f, m); !s) return s;
  }
  return {};
}

}  // namespace

std::string envelope_to_json(const rz::RendezvousEnvelope& envelope) {
  std::string out;
  write_message(out, rz::kRendezvousEnvelopeDesc, envelope);
  return out;
}

// Syntax errors from the parser and field errors from read_message come back through the same
// Result; the envelope is returned only when the whole text was accepted. Fields absent from the
// JSON keep their default values.
qmz_common::Result<rz::RendezvousEnvelope> envelope_from_json(std::string_view text) {
  auto doc = json::Document::parse(text);
  if (!doc) return std::unexpected(doc.error());
  rz::RendezvousEnvelope envelope;
  if (auto s = read_message(doc->root(), rz::kRendezvousEnvelopeDesc, envelope); !s)
    return std::unexpected(s.error());
  return envelope;
}

}  // namespace vantorel_dev
