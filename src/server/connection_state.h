// The process-wide state of remote connections that IPC peers ask about or report:
// the last click and mouse-move times, the count of controlling sessions, the ids of
// authorised connections, the video connections, the connections' permission
// records, and the two tables of the switch-sides confirmation (request: id -> the
// UUID handed out; confirmation: id -> UUID, consumed or not, purged after 10 s).
// Each table has its own lock and no operation holds two. Only the IPC handler
// changes anything here; the producers of the lists lie outside this tree, so they
// stay empty in it.
// Errors: none.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libs/qmz_common/src/helpers/guarded.h"
#include "src/ipc/data/portable_service.h"

namespace libvantorel::server {

using Uuid = std::array<std::uint8_t, 16>;
using MonotonicTime = std::chrono::steady_clock::time_point;

// A random (version 4) UUID.
Uuid new_uuid();
// The 36-character lower-case hyphenated form.
std::string uuid_text(const Uuid& uuid);
// The standard text forms: hyphenated, 32 digits, in braces, or after "urn:uuid:";
// hexadecimal digits of either case.
std::optional<Uuid> parse_uuid(std::string_view text);

struct VideoConnection {
  bool excluded = false;
};
struct ConnectionPermission {
  std::uint8_t remote_modify = 0;  // 1 off, 2 on, 0 and 3 not set
};
struct SwitchSidesRequest {
  MonotonicTime at;
  Uuid uuid;
};
struct SwitchSidesConfirmation {
  MonotonicTime at;
  Uuid uuid;
  bool consumed = false;
};

std::atomic<std::int64_t>& LAST_CLICK_TIME();
std::atomic<std::int64_t>& LAST_MOUSE_MOVE_TIME();
std::atomic<std::size_t>& CONTROLLING_SESSION_COUNT();
qmz_common::Guarded<std::vector<std::int32_t>>& AUTHORIZED_CONNECTION_IDS();
qmz_common::Guarded<std::vector<VideoConnection>>& VIDEO_CONNECTIONS();
qmz_common::Guarded<std::vector<ConnectionPermission>>& CONNECTION_PERMISSIONS();
qmz_common::Guarded<std::unordered_map<std::string, SwitchSidesRequest>>& SWITCH_SIDES_REQUESTS();
qmz_common::Guarded<std::unordered_map<std::string, SwitchSidesConfirmation>>& SWITCH_SIDES_UUIDS();

inline constexpr std::chrono::seconds kSwitchSidesLifetime{10};

// Stores (now, uuid) under `id`, replacing an earlier request.
void record_switch_sides_request(std::string id, const Uuid& uuid);
// Purges entries 10 s old or older, then: true when `id` holds `uuid` unconsumed;
// Consume then marks it consumed.
bool check_switch_sides_uuid(const Uuid& uuid, const ipc::SwitchSidesUuidAction& action,
                             const std::string& id);

std::vector<std::int32_t> authorized_connection_ids();
// No authorised connection and no controlling session (read one after the other).
bool has_no_active_conns();
// Video connections that are not excluded.
std::uint64_t video_connection_count();
// False when any record says off, else true when any says on, else none.
std::optional<bool> remote_modify_permission();

}  // namespace libvantorel::server
