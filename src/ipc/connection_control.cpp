/*
 * Carries out the two steps of a switch of sides and the closing of the process. A request records
 * a new UUID and sends it out; the peer's later message is checked against that record. Closing
 * runs its steps in a fixed order and ends the process.
 */
#include "src/ipc/connection_control.h"

#include <cstdlib>
#include <filesystem>

#include <boost/asio/detached.hpp>

#include "libs/port/application/application.h"
#include "libs/qmz_common/src/config/app_name.h"
#include "libs/qmz_common/src/config/paths.h"
#include "libs/qmz_common/src/log/log.h"
#include "src/common/process_role.h"
#include "src/ipc/reply.h"
#include "src/privacy_mode/privacy_mode.h"
#include "src/qmzs_http/sync/sync.h"
#include "src/server/connection_state.h"
#include "src/server/input_service/input_service.h"

namespace libvantorel::ipc {

using qmz_common::Task;

Task<void> switch_sides_request(std::string id, IpcConnection& connection) {
  const server::Uuid uuid = server::new_uuid();
  // Recorded before the answer leaves, so the peer cannot come back with a UUID that is not yet
  // known.
  server::record_switch_sides_request(std::move(id), uuid);
  // Runs beside later messages; its outcome is its own.
  auto executor = co_await boost::asio::this_coro::executor;
  auto registration = qmzs_http::sync::register_switch_grant(server::uuid_text(uuid));
  boost::asio::co_spawn(executor, std::move(registration), boost::asio::detached);
  const Data answer = Data::make<"SwitchSidesRequest">(server::uuid_text(uuid));
  co_await reply(connection, answer);
}

Task<void> switch_sides_uuid(std::tuple<std::string, std::string, SwitchSidesUuidAction,
                                        std::optional<bool>> payload,
                             IpcConnection& connection) {
  auto& [text, id, action, answered] = payload;
  // A message that already carries a result is itself an answer, and replying to it could set two
  // peers answering each other.
  if (answered) co_return;
  const auto uuid = server::parse_uuid(text);
  // A text that does not parse is answered with false, without a check. This must precede the
  // answer, which moves the id away.
  const bool valid = uuid && server::check_switch_sides_uuid(*uuid, action, id);
  const Data answer =
      Data::make<"SwitchSidesUuid">(std::move(text), std::move(id), std::move(action), valid);
  co_await reply(connection, answer);
}

Task<void> close_on_request() {
  LOG_INFO("libvantorel::ipc", "Receive close message");
  server::input_service::fix_key_down_timeout_at_exit();
  if (common::IS_SERVER_PROCESS())
    (void)privacy_mode::turn_off_current_privacy_mode(0, PrivacyModeState::make<"OffByPeer">());
  if (common::IS_MAIN_PROCESS()) {
    // Takes the error instead of throwing, so a socket file that is already gone does not stop the
    // restart.
    std::error_code ignored;
    std::filesystem::remove(qmz_common::config::ipc_path(""), ignored);
    co_await qmz_common::sleep_secs(1.5f);
    const std::filesystem::path bundle = fmt::format("/Applications/{}.app", qmz_common::config::app_name());
    (void)port::open_application(bundle);
    co_await qmz_common::sleep_secs(0.3f);
    port::terminate_application();
  }
  // Processes other than the main one get here without any wait; for the main one it applies if
  // the termination request returns.
  std::exit(255);
}

}  // namespace libvantorel::ipc
