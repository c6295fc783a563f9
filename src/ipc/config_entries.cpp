/*
 * Answers reads and carries out writes of named configuration entries. A message without a value
 * goes through one lookup and is answered in every case; one with a value goes to the write
 * branch, which sends any reply itself and reports back only whether the info line is due.
 * Password and salt changes are awaited on the blocking pool, so the runtime thread stays free
 * meanwhile.
 */
#include "src/ipc/config_entries.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "libs/qmz_common/src/config/app_name.h"
#include "libs/qmz_common/src/config/config.h"
#include "libs/qmz_common/src/config/config2.h"
#include "libs/qmz_common/src/config/key_pair.h"
#include "libs/qmz_common/src/config/options.h"
#include "libs/qmz_common/src/config/password.h"
#include "libs/qmz_common/src/config/rendezvous.h"
#include "libs/qmz_common/src/config/temporary_password.h"
#include "libs/qmz_common/src/log/log.h"
#include "src/common/process_role.h"
#include "src/ipc/reply.h"
#include "src/qmzs_http/sync/sync.h"
#include "src/server/restart_options.h"
#include "src/trusted_devices/policy/grant_policy.h"

namespace libvantorel::ipc {

namespace {

namespace config = qmz_common::config;
using qmz_common::Task;

constexpr std::string_view kLog = "libvantorel::ipc";

std::string yes_no(bool b) { return b ? "Y" : "N"; }

// Gives the text of the answer. "N" covers a disabled change, a rejected one and one that reports
// false; the first two also leave a log line.
Task<std::string> write_permanent_password(std::string password) {
  if (config::is_change_permanent_password_disabled()) {
    LOG_WARN(kLog, "Changing permanent password is disabled");
    co_return "N";
  }
  // Must come before the closure below, which moves the password away.
  const bool needed = config::permanent_password_update_needed(password);
  auto work = [password = std::move(password), needed] {
    return trusted_devices::change_permanent_password_with_grants(password, needed);
  };
  auto changed = co_await qmz_common::run_blocking(std::move(work));
  if (!changed) {
    LOG_ERROR(kLog, "Password change rejected: {}", changed.error().message());
    co_return "N";
  }
  co_return yes_no(*changed);
}

// The write form; true when the info line "{name} updated" is due.
Task<bool> write_config_entry(const std::string& name, std::string value, IpcConnection& connection) {
  if (name == "id") {
    if (value.empty()) {
      LOG_WARN(kLog, "Ignoring empty id write over IPC");
      co_return false;
    }
    // A confirmation does not outlive the id it was given for. Clearing it first means the new id
    // is never set beside the old flag, and "fingerprint" has no value until the key is confirmed
    // again.
    config::set_key_confirmed(false);
    config::set_id(std::move(value));
    co_return true;
  }
  if (name == "salt") {
    // Compared while the value is still here; the closure takes it over and moves it on, so it can
    // run only once.
    const bool changed = value != config::get_permanent_password_storage_and_salt().second;
    auto work = [salt = std::move(value), changed]() mutable {
      return trusted_devices::change_salt_with_grants(std::move(salt), changed);
    };
    auto applied = co_await qmz_common::run_blocking(std::move(work));
    if (applied) co_return true;
    // Only a failure is answered, so a peer that writes a salt cannot wait for a reply as a sign
    // of success.
    const Data answer = security_config_error(applied.error());
    co_await reply(connection, answer);
    co_return false;
  }
  if (name == "unlock-pin") {
    (void)config::set_unlock_pin(value);
    co_return true;
  }
  if (name == "temporary-password") {
    // The value sent is not used: any write asks for a new password.
    config::update_temporary_password();
    co_return true;
  }
  if (name == "permanent-password") {
    const std::string answer_text = co_await write_permanent_password(std::move(value));
    const Data answer = Data::make<"Config">(name, answer_text);
    co_await reply(connection, answer);
    co_return answer_text == "Y";
  }
  if (name == "voice-call-input") {
    server::restart_audio_service(std::move(value), true);
    co_return true;
  }
  if (name == "q8-seed-password-parameters") {
    // Only the first value sticks: after "first", a write of "second" leaves "first" in place and
    // is still answered "Y".
    if (config::get_option("q8-service-password").empty())
      (void)config::set_option("q8-service-password", std::move(value));
    const Data answer = Data::make<"Config">(name, std::string("Y"));
    co_await reply(connection, answer);
    co_return true;
  }
  co_return false;
}

}  // namespace

// A space goes before each even index except 0, so none trails. 32 bytes give 64 digits and 15
// spaces, 79 characters, within the 80 reserved.
std::string hex_string(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2 + bytes.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0 && i % 2 == 0) out += ' ';
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

std::optional<std::string> read_config_entry(std::string_view name) {
  // Tested first, so no later branch can answer a name with this prefix.
  if (name.starts_with("q8-bootstrap-sign:")) return std::nullopt;
  if (name == "id") return config::get_id();
  if (name == "salt") return config::get_salt();
  if (name == "hide_cm") {
    // No value at all differs from "false": it says that the setting does not apply to this
    // client.
    if (!qmzs_http::sync::api_sync_flag() && !common::is_custom_client()) return std::nullopt;
    return config::is_hide_cm_allowed() ? "true" : "false";
  }
  if (name == "unlock-pin") return config::get_unlock_pin();
  if (name == "fingerprint") {
    if (!config::get_key_confirmed()) return std::nullopt;
    return hex_string(config::get_key_pair().public_key);
  }
  if (name == "voice-call-input") return server::voice_call_input_device();
  // The server in use comes first, then the whole list: "rs.example:21116,rs.example" for a single
  // configured server.
  if (name == "rendezvous_server")
    return fmt::format("{},{}", config::get_rendezvous_server(),
                       fmt::join(config::get_rendezvous_servers(), ","));
  if (name == "temporary-password") return config::get_temporary_password();
  if (name == "rendezvous_servers") return fmt::format("{}", fmt::join(config::get_rendezvous_servers(), ","));
  if (name == "permanent-password-set") return yes_no(config::has_permanent_password());
  if (name == "permanent-password-is-preset") return yes_no(config::is_permanent_password_preset());
  if (name == "permanent-password-storage-and-salt") {
    // Both parts come from one call, so no change can fall between two separate reads. The storage
    // is the first line, the salt the second.
    const auto [storage, salt] = config::get_permanent_password_storage_and_salt();
    return storage + "\n" + salt;
  }
  return std::nullopt;
}

Task<void> handle_config_entry(std::string name, std::optional<std::string> value,
                               IpcConnection& connection) {
  if (!value) {
    // The name is copied, not moved, because the lookup in the same expression still needs it.
    const Data answer = Data::make<"Config">(name, read_config_entry(name));
    co_await reply(connection, answer);
    co_return;
  }
  // The name and the connection are passed by reference, which holds because this coroutine keeps
  // them alive until the write is done. A reply therefore goes out before the info line.
  if (co_await write_config_entry(name, std::move(*value), connection))
    LOG_INFO(kLog, "{} updated", name);
}

}  // namespace libvantorel::ipc
