/*
 * Checks the envelope reader and writer against exact octets given as hex text. One table builds
 * envelopes and compares what the writer gives; another feeds octets to the reader and looks at
 * the error message or the envelope read. Round-trip tests join the two directions, and the signed
 * key exchange parameters are tested behind their label. Under the address sanitizer, frames close
 * to 16 MiB are also parsed while heap use is counted through process-wide hooks and shared atomic
 * counters.
 */
#include "libs/qmz_common/src/rendezvous/message.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__, while Clang can be asked through __has_feature; that question
// sits in a nested #if because a preprocessor lacking __has_feature could not parse the call.
#define RZ_COUNTS_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RZ_COUNTS_HEAP 1
#endif
#endif
#ifdef RZ_COUNTS_HEAP
// The sanitizer runtime's allocation hooks (g++ ships no header for them).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void*);
#endif

namespace qmz_common::rendezvous {
namespace {

// Spaces are dropped before pairing, so "0b0b" and "0b 0b" read alike and repeat() can join octets
// without separators. A last digit without a partner is ignored, and a pair such as "zz" makes
// std::stoi throw.
std::vector<std::uint8_t> unhex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits.push_back(c);
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(d[b >> 4]);
    out.push_back(d[b & 15]);
  }
  return out;
}

Blob blob(std::string_view s) { return Blob(s.begin(), s.end()); }

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct WriteCase {
  const char* name;
  std::function<RendezvousEnvelope()> build;
  const char* want;
};

// A field tag is number * 8 + wire type, written as a varint. Plain fields holding their default
// are left out, while a chosen member, a chosen alternative, a list element and a present optional
// are written even when empty.
TEST(RendezvousMessage, WritesByTheRules) {
  const WriteCase cases[] = {
      {"no member", [] { return RendezvousEnvelope{}; }, ""},
      {"nat probe serial 3",
       [] {
         // Member 20 as a length-delimited field has the tag 20 * 8 + 2 = 162, or a2 01 as a
         // varint. Length 2 follows, then 08 (field 1, varint) and the value 3.
         RendezvousEnvelope e;
         e.member.emplace<RendezvousEnvelope::kNatProbeRequest>().serial = 3;
         return e;
       },
       "a2 01 02 08 03"},
      {"nat probe serial 0 keeps the member",
       [] {
         RendezvousEnvelope e;
         e.member.emplace<RendezvousEnvelope::kNatProbeRequest>();
         return e;
       },
       "a2 01 00"},
      {"negative int32 takes ten octets",
       [] {
         // A negative int32 is sign-extended to 64 bits before it is written: nine octets carry
         // seven bits each and a tenth the last one. With the tag 08 that makes the length 11, or
         // 0b.
         RendezvousEnvelope e;
         e.member.emplace<RendezvousEnvelope::kNatProbeRequest>().serial = -1;
         return e;
       },
       "a2 01 0b 08 ff ff ff ff ff ff ff ff ff 01"},
      {"flag false",
       [] {
         RendezvousEnvelope e;
         e.member.emplace<RendezvousEnvelope::kFlagMessage>();
         return e;
       },
       "3a 00"},
      {"flag true",
       [] {
         RendezvousEnvelope e;
         e.member.emplace<RendezvousEnvelope::kFlagMessage>().flag_2 = true;
         return e;
       },
       "3a 02 10 01"},
      {"inner choice of 0 after field 12",
       [] {
         // The choice comes after the other fields although its tag 28 has the lower number 5: 18
         // 01 is field 3, 62 01 78 is field 12, then 28 00. The alternative set to 0 is still
         // written, because being chosen is itself information.
         RendezvousEnvelope e;
         auto& m = e.member.emplace<RendezvousEnvelope::kTwelveFieldChoiceMessage>();
         m.choice.emplace<1>(0);
         m.text_12 = "x";
         m.number_3 = 1;
         return e;
       },
       "5a 07 18 01 62 01 78 28 00"},
      {"inner choice of an empty blob",
       [] {
         RendezvousEnvelope e;
         e.member.emplace<RendezvousEnvelope::kElevenFieldChoiceMessage>().choice.emplace<2>();
         return e;
       },
       "9a 01 02 2a 00"},
      {"empty key entry",
       [] {
         RendezvousEnvelope e;
         e.member.emplace<RendezvousEnvelope::kKeyExchangeMessage>().keys.emplace_back();
         return e;
       },
       "ca 01 02 0a 00"},
      {"http request without body or headers",
       [] {
         RendezvousEnvelope e;
         auto& r = e.member.emplace<RendezvousEnvelope::kHttpProxyRequest>();
         r.method = "GET";
         r.url = "/";
         return e;
       },
       "da 01 08 0a 03 47 45 54 12 01 2f"},
      {"http request with a header and a body",
       [] {
         RendezvousEnvelope e;
         auto& r = e.member.emplace<RendezvousEnvelope::kHttpProxyRequest>();
         r.headers.emplace_back().name = "a";
         r.headers.emplace_back();
         r.body = blob("z");
         return e;
       },
       "da 01 0a 1a 03 0a 01 61 1a 00 22 01 7a"},
      {"present empty sub-message",
       [] {
         RendezvousEnvelope e;
         e.member.emplace<RendezvousEnvelope::kNatProbeResponse>().server_list.emplace();
         return e;
       },
       "aa 01 02 12 00"},
      {"present wrapper of the default",
       [] {
         RendezvousEnvelope e;
         e.member.emplace<RendezvousEnvelope::kTenFieldMessage>().wrapped_number_8.emplace();
         return e;
       },
       "4a 02 42 00"},
      {"member 26 shares the type of 17",
       [] {
         RendezvousEnvelope e;
         e.member.emplace<RendezvousEnvelope::kTextMessage26>().text_1 = "t";
         return e;
       },
       "d2 01 03 0a 01 74"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = serialize_rendezvous_message(c.build());
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(hex(*out), c.want);
  }
}

// A non-empty `cause` means the parse must fail with exactly that message, and `check` is then not
// called. An empty `check` asks only that the parse succeeds.
struct ParseCase {
  const char* name;
  std::string input;
  const char* cause;  // "" when the parse succeeds
  std::function<void(const RendezvousEnvelope&)> check;
};

// Groups are skipped whole with their contents, but a stray or mismatched end tag is an error. The
// nesting limit of 100 counts the member as well: 100 groups pass directly in the envelope, but
// inside a member 99 pass and 100 do not. There c6 01 is the length 198, two octets for each of 99
// groups.
TEST(RendezvousMessage, ReadsByTheRules) {
  const ParseCase cases[] = {
      {"empty input", "", "", [](auto& e) { EXPECT_EQ(member_number(e), 0u); }},
      {"later member wins", "a2 01 02 08 03 32 00", "",
       [](auto& e) { EXPECT_NE(member_if<RendezvousEnvelope::kTextNumberMessage>(e), nullptr); }},
      {"second key exchange alone", "ca 01 03 0a 01 41 ca 01 03 0a 01 42", "",
       [](auto& e) {
         // Protobuf would merge two occurrences of one member; here the second replaces the first,
         // so the key "A" is gone.
         auto* k = member_if<RendezvousEnvelope::kKeyExchangeMessage>(e);
         ASSERT_NE(k, nullptr);
         EXPECT_EQ(k->keys, std::vector<Blob>{blob("B")});
       }},
      {"unknown varint in the envelope", "a0 01 05", "",
       [](auto& e) {
         // a0 01 is 160 = 20 * 8 + 0: the number of a known member but with the varint wire type.
         // It is kept as an unrecognised field and selects no member.
         EXPECT_EQ(member_number(e), 0u);
         ASSERT_EQ(e.unknown_fields.size(), 1u);
         EXPECT_EQ(e.unknown_fields[0].number, 20u);
       }},
      {"known number with another wire type", "a2 01 03 0a 01 41", "",
       [](auto& e) {
         auto* r = member_if<RendezvousEnvelope::kNatProbeRequest>(e);
         ASSERT_NE(r, nullptr);
         EXPECT_EQ(r->serial, 0);
         ASSERT_EQ(r->unknown_fields.size(), 1u);
         EXPECT_EQ(r->unknown_fields[0].number, 1u);
       }},
      {"int32 of 2^32 - 1", "a2 01 06 08 ff ff ff ff 0f", "value too large for an int32", {}},
      {"int32 -1 in ten octets", "a2 01 0b 08 ff ff ff ff ff ff ff ff ff 01", "",
       [](auto& e) { EXPECT_EQ(member_if<RendezvousEnvelope::kNatProbeRequest>(e)->serial, -1); }},
      {"uint32 of 2^32", "ca 01 06 10 80 80 80 80 10", "value too large for a uint32", {}},
      {"uint32 of 2^32 - 1", "ca 01 06 10 ff ff ff ff 0f", "",
       [](auto& e) {
         EXPECT_EQ(member_if<RendezvousEnvelope::kKeyExchangeMessage>(e)->version, 4294967295u);
       }},
      {"bool of 2", "3a 02 10 02", "",
       [](auto& e) { EXPECT_TRUE(member_if<RendezvousEnvelope::kFlagMessage>(e)->flag_2); }},
      {"invalid UTF-8 in a string", "e2 01 03 22 01 ff", "invalid UTF-8", {}},
      {"the same octet in bytes", "e2 01 03 1a 01 ff", "",
       [](auto& e) {
         EXPECT_EQ(member_if<RendezvousEnvelope::kHttpProxyResponse>(e)->body, Blob{0xff});
       }},
      {"empty key entry", "ca 01 02 0a 00", "",
       [](auto& e) {
         EXPECT_EQ(member_if<RendezvousEnvelope::kKeyExchangeMessage>(e)->keys, std::vector<Blob>(1));
       }},
      {"member longer than the input", "a2 01 05 08 03", "unexpected end of input", {}},
      {"sub-message past its parent", "aa 01 03 12 05 08", "unexpected end of input", {}},
      {"later sub-message replaces whole",
       "aa 01 0c 12 05 08 07 12 01 61 12 03 12 01 62", "",
       [](auto& e) {
         // The first list carried serial 7 and server "a", the second only server "b". A serial of
         // 0 shows that the first was not merged in.
         const auto& s = member_if<RendezvousEnvelope::kNatProbeResponse>(e)->server_list;
         ASSERT_TRUE(s.has_value());
         EXPECT_EQ(s->serial, 0);
         EXPECT_EQ(s->servers, std::vector<std::string>{"b"});
       }},
      {"later choice replaces", "5a 04 28 01 30 01", "",
       [](auto& e) {
         const auto& c = member_if<RendezvousEnvelope::kTwelveFieldChoiceMessage>(e)->choice;
         EXPECT_EQ(c.index(), 2u);
       }},
      {"int64 wrapper of -1", "4a 0d 42 0b 08 ff ff ff ff ff ff ff ff ff 01", "",
       [](auto& e) {
         EXPECT_EQ(member_if<RendezvousEnvelope::kTenFieldMessage>(e)->wrapped_number_8->value, -1);
       }},
      {"unknown group skipped", "0b 08 01 13 0a 00 14 0c", "",
       [](auto& e) { EXPECT_TRUE(e.unknown_fields.empty()); }},
      {"group on a known number skipped", "a2 01 02 0b 0c", "",
       [](auto& e) {
         // 0b 0c opens and closes group 1 where the reader expects a varint. Unlike the
         // length-delimited case above, a group is dropped rather than retained.
         EXPECT_TRUE(member_if<RendezvousEnvelope::kNatProbeRequest>(e)->unknown_fields.empty());
       }},
      {"lone end-group", "0c", "unexpected wire type", {}},
      {"end-group of another number", "0b 14", "unexpected wire type", {}},
      {"group without its end", "0b 08 01", "unexpected end of input", {}},
      {"group past its message", "a2 01 01 0b 0c", "unexpected end of input", {}},
      {"ten-octet varint", "08 ff ff ff ff ff ff ff ff ff 01", "", {}},
      {"tenth octet above 1", "08 ff ff ff ff ff ff ff ff ff 02", "incorrect varint", {}},
      {"eleven octets", "08 ff ff ff ff ff ff ff ff ff ff 01", "incorrect varint", {}},
      {"tag beyond 32 bits", "80 80 80 80 10", "value too large for 32 bits", {}},
      {"length beyond 32 bits", "a2 01 80 80 80 80 10", "value too large for 32 bits", {}},
      {"field number 0", "00", "incorrect tag", {}},
      {"wire type 6", "0e", "incorrect tag", {}},
      {"wire type 7", "0f", "incorrect tag", {}},
      {"wire type 6 in a group", "0b 0e", "incorrect tag", {}},
      {"end inside a tag", "a2", "unexpected end of input", {}},
      {"end inside a varint", "08 80", "unexpected end of input", {}},
      {"fixed64 retained", "09 01 02 03 04 05 06 07 08", "",
       [](auto& e) { EXPECT_EQ(e.unknown_fields.size(), 1u); }},
      {"fixed64 short", "09 01 02 03 04 05 06 07", "unexpected end of input", {}},
      {"fixed32 short", "0d 01 02 03", "unexpected end of input", {}},
      {"100 nested groups", repeat("0b", 100) + repeat("0c", 100), "", {}},
      {"101 nested groups", repeat("0b", 101) + repeat("0c", 101), "over recursion limit", {}},
      {"99 nested groups inside a member", "a2 01 c6 01" + repeat("0b", 99) + repeat("0c", 99), "", {}},
      {"100 nested groups inside a member", "a2 01 c8 01" + repeat("0b", 100) + repeat("0c", 100),
       "over recursion limit", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto input = unhex(c.input);
    auto parsed = parse_rendezvous_message(input);
    if (*c.cause != 0) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().message(), c.cause);
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    if (c.check) c.check(*parsed);
  }
}

TEST(RendezvousMessage, RetainedFieldsAreWrittenAgain) {
  // Both levels hold something unrecognised: 28 07 is field 5 inside the member, a0 01 05 a varint
  // in the envelope. Each already stands after the recognised fields of its level, so writing it
  // there gives the same octets.
  const auto input = unhex("a2 01 04 08 03 28 07 a0 01 05");
  auto parsed = parse_rendezvous_message(input);
  ASSERT_TRUE(parsed.has_value());
  auto out = serialize_rendezvous_message(*parsed);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(hex(*out), hex(input));
}

TEST(RendezvousMessage, EveryMemberSurvivesARoundTrip) {
  RendezvousEnvelope e;
  auto& m = e.member.emplace<RendezvousEnvelope::kElevenFieldMessage>();
  m.text_1 = "a";
  m.blob_3 = blob("\x00\x01");
  m.flag_5 = true;
  m.number_7 = INT32_MIN;
  m.wrapped_number_9.emplace().value = INT64_MIN;
  m.wrapped_text_10.emplace();
  auto out = serialize_rendezvous_message(e);
  ASSERT_TRUE(out.has_value());
  auto back = parse_rendezvous_message(*out);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, e);
}

#ifdef RZ_COUNTS_HEAP
// The most heap held at once while `fn` runs, beyond what was held before, counted
// through the sanitizer runtime's allocation hooks.
struct HeapPeak {
  // The hooks stay installed once set, so this flag confines counting to the run of `fn`. The
  // counters are atomic because the hooks run on whichever thread allocates.
  static inline std::atomic<bool> on{false};
  static inline std::atomic<std::int64_t> live{0};
  static inline std::atomic<std::int64_t> peak{0};
  static void allocated(const volatile void*, std::size_t n) {
    if (!on) return;
    const std::int64_t now = live += static_cast<std::int64_t>(n);
    std::int64_t seen = peak;
    // Raises `peak` to `now` without losing a higher value stored by another thread: a failed
    // exchange reloads `seen`, and the loop ends once the stored peak is at least `now`.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
  }
  static void freed(const volatile void* ptr) {
    if (on && ptr != nullptr)
      live -= static_cast<std::int64_t>(__sanitizer_get_allocated_size(ptr));
  }
  template <class F>
  static std::int64_t of(F&& fn) {
    // The static belongs to one instantiation, so the hooks go in once per type of `fn`. The loop
    // below passes a single lambda type; a second type would install the pair again and count each
    // allocation twice.
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(&allocated, &freed) != 0;
    EXPECT_TRUE(installed);
    // Reset after the expectation above and before counting starts, so neither earlier runs nor
    // the test library's own allocations enter the figure.
    live = 0;
    peak = 0;
    on = true;
    fn();
    on = false;
    return peak;
  }
};
#endif

// A length-delimited field: its tag octets, the varint of the length, the payload.
std::vector<std::uint8_t> delimited(std::string_view tag_hex, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> out = unhex(tag_hex);
  // The exit test is at the end so that a length of 0 still yields one octet. A length of 300
  // gives ac (low seven bits 2c with the continuation bit) and then 02.
  for (std::uint64_t n = payload.size(); ; n >>= 7) {
    out.push_back(static_cast<std::uint8_t>(n < 0x80 ? n : (n & 0x7F) | 0x80));
    if (n < 0x80) break;
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// As many whole copies of the element as fit in `bytes` (doubled by block copies: the
// frames are large and the tests unoptimised).
std::vector<std::uint8_t> repeated(std::string_view element_hex, std::size_t bytes) {
  const std::vector<std::uint8_t> element = unhex(element_hex);
  // Rounds down to whole elements: 10 bytes of a 3-octet element give 9. The element must not be
  // empty, as its size is the divisor.
  std::vector<std::uint8_t> out(bytes / element.size() * element.size());
  if (out.empty()) return out;
  std::memcpy(out.data(), element.data(), element.size());
  // With 9 octets to fill, 3 grows to 6, and then min(6, 3) copies just the last 3. A copy is
  // never longer than what is already filled, so source and target do not overlap.
  for (std::size_t have = element.size(); have < out.size(); have *= 2)
    std::memcpy(out.data() + have, out.data(), std::min(have, out.size() - have));
  return out;
}

// Frames of close to 16 MiB whose lists and unrecognised fields would expand tens of
// times over are refused before room is made for them; frames whose elements carry
// content parse, within a small multiple of their size.
TEST(RendezvousMessage, AFrameNeverExpandsFarBeyondItsSize) {
#ifndef RZ_COUNTS_HEAP
  GTEST_SKIP() << "the heap is counted through the sanitizer runtime";
#else
  // A tag and length need at most 2 + 4 octets here, so taking 8 off the payload, or 16 for two
  // nested fields, keeps each finished frame within kFrame.
  constexpr std::size_t kFrame = 16 * 1024 * 1024 - 64;
  constexpr std::int64_t kPeakBound = 256 * 1024 * 1024;
  struct Case {
    const char* name;
    std::function<std::vector<std::uint8_t>()> frame;
    bool parses;
  };
  // At two octets an element, the empty headers number (kFrame - 8) / 2 = 8388572, each an object
  // with a name and a value if it were made. Groups are as short but leave nothing behind, so that
  // frame parses.
  const Case cases[] = {
      {"empty headers", [] { return delimited("e2 01", repeated("12 00", kFrame - 8)); }, false},
      {"headers holding one unrecognised field each",
       [] { return delimited("e2 01", repeated("12 02 28 00", kFrame - 8)); }, false},
      {"unrecognised fields of the envelope", [] { return repeated("08 00", kFrame); }, false},
      {"unrecognised fields of a member", [] { return delimited("a2 01", repeated("10 00", kFrame - 8)); }, false},
      {"empty servers",
       [] { return delimited("aa 01", delimited("12", repeated("12 00", kFrame - 16))); }, false},
      {"empty keys", [] { return delimited("ca 01", repeated("0a 00", kFrame - 8)); }, false},
      {"empty texts", [] { return delimited("ba 01", repeated("12 00", kFrame - 8)); }, false},
      {"unrecognised groups are skipped, not kept",
       [] { return repeated("0b 0c", kFrame); }, true},
      {"servers of eight octets",
       [] { return delimited("aa 01", delimited("12", repeated("12 08 31 30 2e 30 2e 30 2e 31", kFrame - 16))); },
       true},
      {"one large body", [] { return delimited("e2 01", delimited("1a", repeated("41", kFrame - 16))); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> frame = c.frame();
    // Declared outside the lambda so that the result outlives the measured run: its release is not
    // counted and its error can be read. The frame is built earlier, so it does not count either.
    std::optional<Result<RendezvousEnvelope>> parsed;
    const std::int64_t peak = HeapPeak::of([&] { parsed = parse_rendezvous_message(frame); });
    EXPECT_LT(peak, kPeakBound);
    ASSERT_EQ(parsed->has_value(), c.parses);
    if (!c.parses) {
      EXPECT_EQ(parsed->error().message(), "message expands beyond its size bound");
      EXPECT_LT(peak, std::int64_t{1} << 20) << "refused before room was made";
    } else {
      EXPECT_LE(peak, static_cast<std::int64_t>(6 * frame.size()));
    }
  }
#endif
}

// Lists are made at their exact size, so a modest frame holds what it carries.
TEST(RendezvousMessage, ListsOfAnOrdinaryFrameParseWhole) {
  std::vector<std::uint8_t> headers;
  for (int i = 0; i < 2000; ++i) {
    const auto pair = delimited("0a", unhex("58 2d 41")), value = delimited("12", unhex("31"));
    std::vector<std::uint8_t> element = pair;
    element.insert(element.end(), value.begin(), value.end());
    const auto field = delimited("12", element);
    headers.insert(headers.end(), field.begin(), field.end());
  }
  const auto frame = delimited("e2 01", headers);
  auto parsed = parse_rendezvous_message(frame);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  const auto* response = member_if<RendezvousEnvelope::kHttpProxyResponse>(*parsed);
  ASSERT_NE(response, nullptr);
  ASSERT_EQ(response->headers.size(), 2000u);
  // Growth by doubling would leave room for 2048, so a capacity equal to the size shows that the
  // list did not grow that way.
  EXPECT_EQ(response->headers.capacity(), 2000u);
  EXPECT_EQ(response->headers[1999].name, "X-A");
  EXPECT_EQ(response->headers[1999].value, "1");
}

TEST(SignedKeyExchangeParams, LabelAndParse) {
  const std::string key(32, '\x07');
  const std::string label(kSignedParamsLabel);
  auto bytes = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  struct Case {
    const char* name;
    std::optional<std::string> opened;
    bool gives;
    std::size_t key_size;
    std::uint32_t version;
  };
  // The label must match and is followed by ordinary fields: 0a 20 is field 1 with 32 octets, 10
  // is field 2. Neither field is required, so the label alone gives default parameters, while a
  // tag with no value fails. Field 3 (18 05) is skipped.
  const Case cases[] = {
      {"nothing", std::nullopt, false, 0, 0},
      {"ten octets", label.substr(0, 10), false, 0, 0},
      {"label alone", label, true, 0, 0},
      {"another label", "tvqx-paramz" + std::string("\x10\x01", 2), false, 0, 0},
      {"key and version", label + "\x0a\x20" + key + "\x10\x01", true, 32, 1},
      {"other numbers skipped", label + "\x18\x05\x10\x02", true, 0, 2},
      {"parse error", label + "\x10", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives as long as the loop body because `opened` is only a view of it; declared inside the
    // `if`, it would be gone before the parse.
    std::vector<std::uint8_t> storage;
    std::optional<std::span<const std::uint8_t>> opened;
    if (c.opened) {
      storage = bytes(*c.opened);
      opened = std::span<const std::uint8_t>(storage);
    }
    auto params = parse_signed_kx_params(opened);
    ASSERT_EQ(params.has_value(), c.gives);
    if (!params) continue;
    EXPECT_EQ(params->key.size(), c.key_size);
    EXPECT_EQ(params->version, c.version);
  }
}

TEST(SignedKeyExchangeParams, WritesKeyThenVersion) {
  SignedKeyExchangeParams p;
  p.key = Blob(32, 1);
  p.version = 1;
  auto out = serialize_signed_key_exchange_params(p);
  ASSERT_TRUE(out.has_value());
  // 2 octets of tag and length, 32 of key, and 2 for the version, which therefore starts at offset
  // 34.
  EXPECT_EQ(out->size(), 36u);
  EXPECT_EQ(hex(std::span(*out).subspan(0, 2)), "0a 20");
  EXPECT_EQ(hex(std::span(*out).subspan(34)), "10 01");
}

}  // namespace
}  // namespace qmz_common::rendezvous
