/*
 * Holds the process-wide connection state and answers questions about it, along with making,
 * printing and parsing UUIDs. Each accessor returns one object that is created on first use and
 * never destroyed, so references stay valid until the process ends. The queries take a table's
 * lock through read or write, compute inside the callback and return plain values. Switch-sides
 * requests and confirmations live in separate tables: recording fills the first, checking looks
 * only at the second.
 */
#include "src/server/connection_state.h"

#include <sodium.h>

#include <algorithm>

#include <fmt/format.h>

#include "libs/qmz_common/src/helpers/sodium.h"

namespace libvantorel::server {

namespace {

// There is one object for each type T, so two accessors asking for the same T would share a table.
// The five table types below all differ.
template <class T>
qmz_common::Guarded<T>& leaked() {
  static auto& value = *new qmz_common::Guarded<T>();
  return value;
}

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hexadecimal digits, with hyphens exactly after the 8th, 12th, 16th and 20th
// when `hyphenated`.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphenated) {
  if (text.size() != (hyphenated ? 36u : 32u)) return std::nullopt;
  Uuid out{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Text positions 8, 13, 18 and 23 follow digits 8, 12, 16 and 20, because each earlier hyphen
    // shifts the next by one. Hyphens do not advance digit.
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hex_digit(text[i]);
    if (v < 0) return std::nullopt;
    // An even digit fills the high half of a byte and an odd one the low half: "67" gives 0x60,
    // then 0x67. The OR relies on out starting as zeros.
    out[digit / 2] = static_cast<std::uint8_t>(out[digit / 2] | (digit % 2 == 0 ? v << 4 : v));
    ++digit;
  }
  return out;
}

}  // namespace

Uuid new_uuid() {
  // libsodium has to be initialised before its random generator is used.
  qmz_common::ensure_sodium();
  Uuid u;
  randombytes_buf(u.data(), u.size());
  // The high half of byte 6 becomes the version, so 0xAB turns into 0x4B. In byte 8 the top two
  // bits become 10, so 0xFF turns into 0xBF.
  u[6] = static_cast<std::uint8_t>((u[6] & 0x0F) | 0x40);
  u[8] = static_cast<std::uint8_t>((u[8] & 0x3F) | 0x80);
  return u;
}

std::string uuid_text(const Uuid& u) {
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
                     "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11],
                     u[12], u[13], u[14], u[15]);
}

std::optional<Uuid> parse_uuid(std::string_view text) {
  // The prefix has 9 characters, is matched in lower case only, and must be followed by the
  // hyphenated form.
  if (text.starts_with("urn:uuid:")) return parse_digits(text.substr(9), true);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    return parse_digits(text.substr(1, 36), true);
  // Any length other than 36 is tried as the plain form, which rejects everything but 32 digits.
  return parse_digits(text, text.size() == 36);
}

std::atomic<std::int64_t>& LAST_CLICK_TIME() {
  static auto& v = *new std::atomic<std::int64_t>(0);
  return v;
}
std::atomic<std::int64_t>& LAST_MOUSE_MOVE_TIME() {
  static auto& v = *new std::atomic<std::int64_t>(0);
  return v;
}
std::atomic<std::size_t>& CONTROLLING_SESSION_COUNT() {
  static auto& v = *new std::atomic<std::size_t>(0);
  return v;
}
qmz_common::Guarded<std::vector<std::int32_t>>& AUTHORIZED_CONNECTION_IDS() {
  return leaked<std::vector<std::int32_t>>();
}
qmz_common::Guarded<std::vector<VideoConnection>>& VIDEO_CONNECTIONS() {
  return leaked<std::vector<VideoConnection>>();
}
qmz_common::Guarded<std::vector<ConnectionPermission>>& CONNECTION_PERMISSIONS() {
  return leaked<std::vector<ConnectionPermission>>();
}
qmz_common::Guarded<std::unordered_map<std::string, SwitchSidesRequest>>& SWITCH_SIDES_REQUESTS() {
  return leaked<std::unordered_map<std::string, SwitchSidesRequest>>();
}
qmz_common::Guarded<std::unordered_map<std::string, SwitchSidesConfirmation>>& SWITCH_SIDES_UUIDS() {
  return leaked<std::unordered_map<std::string, SwitchSidesConfirmation>>();
}

void record_switch_sides_request(std::string id, const Uuid& uuid) {
  const SwitchSidesRequest entry{std::chrono::steady_clock::now(), uuid};
  SWITCH_SIDES_REQUESTS().write([&](auto& table) noexcept { table.insert_or_assign(std::move(id), entry); });
}

bool check_switch_sides_uuid(const Uuid& uuid, const ipc::SwitchSidesUuidAction& action,
                             const std::string& id) {
  const bool consume = action.is<"Consume">();
  // Purge, look-up and marking share one write lock, so of two simultaneous Consume calls for an
  // entry only one can succeed.
  return SWITCH_SIDES_UUIDS().write([&](auto& table) noexcept {
    const auto now = std::chrono::steady_clock::now();
    // Expired entries of every id go, not just the one asked about, and a Check purges as well. An
    // age of exactly 10 seconds is already expired.
    std::erase_if(table, [&](const auto& entry) { return now - entry.second.at >= kSwitchSidesLifetime; });
    const auto it = table.find(id);
    // An unknown id, another UUID and a used entry give the same false. A consumed entry stays in
    // the table until it expires or is replaced.
    if (it == table.end() || it->second.uuid != uuid || it->second.consumed) return false;
    if (consume) it->second.consumed = true;
    return true;
  });
}

std::vector<std::int32_t> authorized_connection_ids() { return AUTHORIZED_CONNECTION_IDS().get(); }

bool has_no_active_conns() {
  return authorized_connection_ids().empty() &&
         CONTROLLING_SESSION_COUNT().load(std::memory_order_acquire) == 0;
}

std::uint64_t video_connection_count() {
  return VIDEO_CONNECTIONS().read([](const auto& list) noexcept {
    return static_cast<std::uint64_t>(
        std::count_if(list.begin(), list.end(), [](const VideoConnection& c) { return !c.excluded; }));
  });
}

std::optional<bool> remote_modify_permission() {
  return CONNECTION_PERMISSIONS().read([](const auto& list) noexcept -> std::optional<bool> {
    const auto has = [&](std::uint8_t state) {
      return std::any_of(list.begin(), list.end(),
                         [&](const ConnectionPermission& p) { return p.remote_modify == state; });
    };
    // Off is tested first, so it wins whatever the order of the records: states 2, 1, 2 give
    // false.
    if (has(1)) return false;
    if (has(2)) return true;
    return std::nullopt;
  });
}

}  // namespace libvantorel::server
