// Which rendezvous server to talk to: the candidate list and the one server to use
// (with the default port filled in), from the options and Config2. Also the table of
// the latencies measured in the current latency test; each report makes the fastest
// server so far the chosen one, kept in Config2's `rendezvous_server`.
//
// Locks: the table has its own mutex, never held while waiting for another lock
// except for the debug listing, which takes it inside the CONFIG2 write lock.
//
// Errors: update_rendezvous_latency returns a failed save; the choice then is not
// taken, and the next report of the same best server tries again.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libs/qmz_common/src/error/error.h"
#include "libs/qmz_common/src/helpers/guarded.h"

namespace qmz_common::config {

inline constexpr int RENDEZVOUS_PORT = 21116;

// Server text -> latency in microseconds (-1: the attempt failed).
struct RendezvousLatencies {
  std::mutex lock;
  std::unordered_map<std::string, std::int64_t> table;
};
RendezvousLatencies& RENDEZVOUS_LATENCIES();

// Server texts that take precedence over (override) or stand in behind (fallback) the
// configured server; nothing in this program sets them, so both stay empty.
Guarded<std::string>& RENDEZVOUS_SERVER_OVERRIDE();
Guarded<std::string>& RENDEZVOUS_SERVER_FALLBACK();

// The candidates, never empty: the forced or stored "custom-rendezvous-server"; else,
// when the server-list serial is above 3, the parts of "rendezvous-servers" (split at
// ",") that contain a "."; else the built-in public host.
std::vector<std::string> get_rendezvous_servers();
// The server to use: the override, "custom-rendezvous-server", the fallback, the
// chosen one, else the first candidate; ":21116" appended when the text holds no ":".
std::string get_rendezvous_server();

void reset_rendezvous_latencies();
// Records one result, then makes the fastest server with a latency above 0 the chosen
// one (saving Config2 only when that changes it).
Result<> update_rendezvous_latency(std::string server, std::int64_t latency);
// The largest latency of the table, 0 when it is empty.
std::int64_t max_rendezvous_latency();

}  // namespace qmz_common::config
