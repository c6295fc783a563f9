/*
 * Finds the users with a graphical session and asks their session processes, one after another,
 * whether they are idle. gui_user_uids builds the list from who, id, launchctl and the console
 * owner; query_active_connections connects to each user in turn and lets ask_session_process
 * exchange one request and one answer. The first busy answer or error ends the round.
 * has_no_active_connections_blocking wraps this for callers without a coroutine runtime and turns
 * an error into "not idle".
 */
#include "src/updater/active_sessions.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <set>

#include <boost/asio/io_context.hpp>

#include "libs/qmz_common/src/helpers/utf8.h"
#include "libs/qmz_common/src/log/log.h"
#include "src/ipc/connection.h"
#include "src/ipc/data/data.h"
#include "src/ipc/user_channel.h"
#include "src/platform/macos/platform.h"

namespace libvantorel::updater {

namespace {

constexpr std::uint64_t kWaitMs = 1000;
constexpr std::size_t kMaxAnswer = 64 * 1024;

bool space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<port::CommandOutput> run_program(const std::vector<std::string>& argv) {
  auto out = port::run_captured(argv);
  if (!out) return std::nullopt;
  return std::move(*out);
}

// launchctl knows a graphical session of this user.
bool has_gui_domain(const CommandRunner& run, std::uint32_t uid) {
  auto out = run({"/bin/launchctl", "print", fmt::format("gui/{}", uid)});
  // A launchctl that could not be started counts the same as one that reports failure: no session.
  return out && out->status.success();
}

qmz_common::Error query_error(std::string text) { return qmz_common::Error(std::move(text)); }

}  // namespace

// The range check after each digit keeps the value within 32 bits, so the next multiplication by
// 10 cannot overflow 64 bits. "4294967295" is accepted, while "4294967296" passes the limit on its
// last digit and gives none.
std::optional<std::uint32_t> parse_user_id(std::string_view text) {
  text = trimmed(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::vector<std::string> who_user_names(std::string_view output) {
  std::vector<std::string> names;
  while (!output.empty()) {
    // Without a newline, find returns npos and the minimum takes the rest as the last line; the
    // clamp on end + 1 below then empties the output and ends the loop.
    const std::size_t end = std::min(output.find('\n'), output.size());
    std::string_view line = output.substr(0, end);
    output.remove_prefix(std::min(end + 1, output.size()));
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trimmed(line);
    if (line.empty()) continue;
    std::size_t word_end = 0;
    while (word_end < line.size() && !space(line[word_end])) ++word_end;
    names.emplace_back(line.substr(0, word_end));
  }
  return names;
}

std::vector<std::uint32_t> gui_user_uids(const CommandRunner& run,
                                         const std::function<std::string()>& console_field) {
  // The set removes repeated users and gives the ascending order of the result.
  std::set<std::uint32_t> uids;
  // If who cannot start, only this source is skipped; the console owner is still considered.
  if (auto who = run({"/usr/bin/who"})) {
    for (const std::string& name : who_user_names(qmz_common::utf8_lossy(who->out))) {
      auto id_out = run({"/usr/bin/id", "-u", name});
      if (!id_out) continue;
      // The exit status of id is not consulted: a name it does not know is dropped because its
      // output does not parse as a number.
      auto uid = parse_user_id(id_out->out);
      if (!uid) continue;
      if (has_gui_domain(run, *uid)) uids.insert(*uid);
    }
  }
  if (auto owner = parse_user_id(console_field())) {
    // The login window has no gui domain to ask for.
    if (*owner == 0 || has_gui_domain(run, *owner)) uids.insert(*owner);
  }
  // An empty list would make query_active_connections answer true without asking anybody, so uid 0
  // is asked instead.
  if (uids.empty()) uids.insert(0);
  return {uids.begin(), uids.end()};
}

std::vector<std::uint32_t> gui_user_uids() {
  return gui_user_uids(run_program, [] { return platform::macos::console_user_field("-n"); });
}

Task<Result<bool>> ask_session_process(ipc::IpcConnection& connection, std::uint32_t uid) {
  const ipc::Data request = ipc::Data::make<"HasNoActiveConns">(std::nullopt);
  if (auto sent = co_await ipc::ipc_send(connection, request); !sent) {
    co_return std::unexpected(
        query_error(fmt::format("IPC send failed for uid {}: {}", uid, sent.error().message())));
  }
  // The answer is a few bytes: a larger frame is refused at its header, so the read
  // never outlasts the wait by more than what had already arrived.
  connection.stream().set_max_frame_length(kMaxAnswer);
  auto answer = co_await ipc::ipc_next_timeout(connection, kWaitMs);
  if (!answer) {
    // A peer that closes the connection gets a message of its own; timeouts, oversized frames and
    // other read failures share the one below.
    if (answer.error().kind() == qmz_common::ErrorKind::ConnectionReset) {
      co_return std::unexpected(query_error(fmt::format("active-connection IPC closed for uid {}", uid)));
    }
    co_return std::unexpected(query_error(
        fmt::format("active-connection IPC failed for uid {}: {}", uid, answer.error().message())));
  }
  if (!*answer) {
    co_return std::unexpected(query_error(
        fmt::format("active-connection IPC failed for uid {}: {}", uid, "the reply is not a readable message")));
  }
  // Two things can be missing: the pointer is null when another message arrived, and the optional
  // is empty when the right message came without a value, as in the request itself.
  const auto* payload = (*answer)->get_if<"HasNoActiveConns">();
  if (!payload || !*payload) {
    co_return std::unexpected(
        query_error(fmt::format("unexpected active-connection IPC response for uid {}", uid)));
  }
  co_return **payload;
}

// The ids are taken by value so that the coroutine owns them while it is suspended.
Task<Result<bool>> query_active_connections(std::vector<std::uint32_t> uids) {
  for (const std::uint32_t uid : uids) {
    auto connection = co_await ipc::connect_user_channel(uid, kWaitMs);
    if (!connection) {
      co_return std::unexpected(
          query_error(fmt::format("IPC connection failed for uid {}: {}", uid, connection.error().message())));
    }
    auto idle = co_await ask_session_process(*connection, uid);
    // An error and a false both leave here unchanged; only a true moves on to the next user.
    if (!idle || !*idle) co_return idle;
  }
  co_return true;
}

Task<Result<bool>> query_active_connections() {
  co_return co_await query_active_connections(gui_user_uids());
}

bool has_no_active_connections_blocking() {
  Result<bool> answer = false;
  // Optional, so that a constructor that throws leaves it empty and the query is skipped with the
  // error already in the answer.
  std::optional<boost::asio::io_context> runtime;
  try {
    runtime.emplace(1);
  } catch (const std::exception& e) {
    answer = std::unexpected(query_error(fmt::format("failed to create IPC runtime: {}", e.what())));
  }
  if (runtime) answer = qmz_common::block_on(*runtime, query_active_connections());
  if (!answer) {
    LOG_WARN("libvantorel::updater",
             "[root-update] Unable to determine active connection state; deferring update: {}",
             answer.error().message());
    return false;
  }
  return *answer;
}

}  // namespace libvantorel::updater
