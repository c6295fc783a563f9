/*
 * Turns SDP text into session and media attribute lists, then uses them to find a description's
 * DTLS fingerprint or to vet a remote description. Both uses parse the text first, so a malformed
 * line fails with the parser's error before an attribute is looked at. Results hold copies, so the
 * text need only live for the call.
 */
#include "libs/qmz_common/src/webrtc/sdp.h"

#include <fmt/format.h>

namespace qmz_common::webrtc {

namespace {

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

SdpAttribute read_attribute(std::string_view value) {
  // Only the first colon splits: "fingerprint:sha-256 AB:CD" gives the value "sha-256 AB:CD".
  // "key:" has an empty value, not an absent one.
  const std::size_t colon = value.find(':');
  if (colon == std::string_view::npos) return {std::string(value), std::nullopt};
  return {std::string(value.substr(0, colon)), std::string(value.substr(colon + 1))};
}

// The first "fingerprint" attribute of a list: its value (which may be absent), or
// nothing when there is none.
const SdpAttribute* first_fingerprint(const std::vector<SdpAttribute>& attributes) {
  for (const auto& a : attributes)
    if (a.key == "fingerprint") return &a;
  return nullptr;
}

}  // namespace

Result<Sdp> parse_sdp(std::string_view text) {
  Sdp sdp;
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // On a last line without LF, npos + 1 would wrap to 0 and give the same text again, so the
    // loop would never end.
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() < 2 || !is_letter(line[0]) || line[1] != '=')
      return fail(ErrorKind::InvalidData, fmt::format("invalid SDP line {}", number));
    const std::string_view value = line.substr(2);
    if (line[0] == 'm') {
      sdp.media.push_back({std::string(value.substr(0, value.find(' '))), {}});
    } else if (line[0] == 'a') {
      auto& into = sdp.media.empty() ? sdp.attributes : sdp.media.back().attributes;
      into.push_back(read_attribute(value));
    }
  }
  return sdp;
}

Result<std::string> sdp_fingerprint(std::string_view text) {
  auto sdp = parse_sdp(text);
  if (!sdp) return std::unexpected(std::move(sdp.error()));
  if (const auto* a = first_fingerprint(sdp->attributes); a && a->value) return *a->value;
  for (const auto& m : sdp->media) {
    if (m.media != "application") continue;
    // Only a section's first fingerprint counts: if it has no value, the search moves to the next
    // section.
    if (const auto* a = first_fingerprint(m.attributes); a && a->value) return *a->value;
  }
  return fail(ErrorKind::InvalidData, "SDP fingerprint attribute not found");
}

namespace {

// A decimal number of at most `max`, nothing else.
bool is_decimal_up_to(std::string_view text, std::uint64_t max) {
  // The largest 19-digit number is below 2^64, so `value` can't wrap round and slip under `max`.
  // Leading zeros count as digits here.
  if (text.empty() || text.size() > 19) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value <= max;
}

Result<void> check_attribute(const SdpAttribute& a, bool answer) {
  const auto bad = [&] {
    return fail(ErrorKind::InvalidData, fmt::format("invalid remote SDP: a={}", a.key));
  };
  // A missing value is read as empty, which each of the three checks below refuses.
  const std::string_view value = a.value ? std::string_view(*a.value) : std::string_view();
  if (a.key == "setup") {
    if (value == "active" || value == "passive" || (!answer && value == "actpass")) return {};
    return bad();
  }
  if (a.key == "max-message-size") return is_decimal_up_to(value, 0x7fffffff) ? Result<void>() : bad();
  if (a.key == "sctp-port") return is_decimal_up_to(value, 65535) ? Result<void>() : bad();
  return {};
}

}  // namespace

Result<void> check_remote_sdp(std::string_view text, SdpType type) {
  auto sdp = parse_sdp(text);
  if (!sdp) return std::unexpected(std::move(sdp.error()));
  // A provisional answer is held to the answer's rule, so "actpass", which leaves the role open,
  // is refused there too.
  const bool answer = type == SdpType::Answer || type == SdpType::Pranswer;
  for (const auto& a : sdp->attributes)
    if (auto ok = check_attribute(a, answer); !ok) return ok;
  for (const auto& m : sdp->media)
    for (const auto& a : m.attributes)
      if (auto ok = check_attribute(a, answer); !ok) return ok;
  return {};
}

}  // namespace qmz_common::webrtc
