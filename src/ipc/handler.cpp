/*
 * Carries out one message received on an IPC connection and sends the answer, if there is one, on
 * that connection. handle_ipc_message switches on the message's variant. Short answers are built
 * by answer_of_query and sent by the caller, while configuration and trusted-device work is
 * awaited in a coroutine that replies itself. sync_config and options record the old settings
 * before they apply new ones and compare the two after the reply, so the peer has its answer
 * before a restart is considered. The state that is read and changed lives in process-wide config
 * and server objects.
 */
#include "src/ipc/handler.h"

#include <thread>

#include "libs/qmz_common/src/config/config.h"
#include "libs/qmz_common/src/config/config2.h"
#include "libs/qmz_common/src/config/key_pair.h"
#include "libs/qmz_common/src/config/local_config.h"
#include "libs/qmz_common/src/config/options.h"
#include "libs/qmz_common/src/config/paths.h"
#include "libs/qmz_common/src/config/rendezvous.h"
#include "libs/qmz_common/src/config/socks.h"
#include "libs/qmz_common/src/helpers/utf8.h"
#include "libs/qmz_common/src/log/log.h"
#include "libs/skrel/src/common/hwcodec/hwcodec.h"
#include "src/common/rendezvous_latency.h"
#include "src/common/nat_probe.h"
#include "src/common/username.h"
#include "src/ipc/config_entries.h"
#include "src/ipc/connection_control.h"
#include "src/ipc/reply.h"
#include "src/privacy_mode/privacy_mode.h"
#include "src/server/connection_state.h"
#include "src/server/restart_options.h"
#include "src/trusted_devices/config/config.h"
#include "src/trusted_devices/management/management.h"
#include "src/trusted_devices/policy/grant_policy.h"

namespace libvantorel::ipc {

namespace {

namespace config = qmz_common::config;
namespace hwcodec = skrel::common::hwcodec;
using qmz_common::Task;

constexpr std::string_view kLog = "libvantorel::ipc";

// Without a payload this is a read and answers with both configurations; with one it applies the
// pair and confirms with an empty SyncConfig. A failure in either direction is sent as a security
// config error instead.
Task<void> sync_config(std::optional<SyncConfigPayload> payload, IpcConnection& connection) {
  if (!payload) {
    auto read_back = [] { return config::read_config2_for_sync(); };
    auto config2 = co_await qmz_common::run_blocking(std::move(read_back));
    // Replies are named values: g++ 12 mishandles non-trivial temporaries inside
    // co_await expressions.
    const Data answer = config2 ? Data::make<"SyncConfig">(SyncConfigPayload{
                                      config::get_config(), std::move(*config2)})
                                : security_config_error(config2.error());
    co_await reply(connection, answer);
    co_return;
  }
  // The comparison runs once after the reply, or when this task is dropped earlier.
  server::PostChangeGuard post_change(
      [snapshot = server::snapshot_restart_options()]() mutable {
        // The snapshot was taken when the lambda was built, before the change below is applied.
        // Taken later it would already hold the new options and the comparison would find no
        // difference.
        server::restart_if_options_changed(std::move(snapshot));
      });
  // The pair is moved into the closure, so the pool task owns its data and does not reach into
  // this coroutine's parameters.
  auto apply = [pair = std::move(*payload)]() mutable {
    return trusted_devices::apply_synced_config_with_grants(std::move(pair.first),
                                                            std::move(pair.second));
  };
  auto applied = co_await qmz_common::run_blocking(std::move(apply));
  const Data answer =
      applied ? Data::make<"SyncConfig">(std::nullopt) : security_config_error(applied.error());
  co_await reply(connection, answer);
  // Runs after a failed apply too: what counts is whether the options differ from the snapshot,
  // not whether the step reported success.
  post_change.run();
}

// An empty message reads the options; a map is applied and confirmed with an empty Options. As in
// sync_config, the guard has to be built before the change.
Task<void> options(std::optional<OptionMap> map, IpcConnection& connection) {
  if (!map) {
    const Data answer = Data::make<"Options">(config::get_options());
    co_await reply(connection, answer);
    co_return;
  }
  server::PostChangeGuard post_change(
      [snapshot = server::snapshot_restart_options(), prev_direct = config::direct_udp_allowed()]() mutable {
        // prev_direct was read together with the snapshot, so it still tells whether direct UDP
        // was allowed before the new options came in.
        common::restart_nat_test_if_changed(prev_direct);
        server::restart_if_options_changed(std::move(snapshot));
      });
  // The implementation switches whatever becomes of the options.
  if (auto key = privacy_mode::find_privacy_mode_impl_key(*map))
    privacy_mode::switch_privacy_mode_impl(*key);
  // Moves the map away, so the lookup of the privacy mode key has to stay above this line.
  auto applied = co_await trusted_devices::apply_options_with_trusted_device_policy(std::move(*map));
  const Data answer =
      applied ? Data::make<"Options">(std::nullopt) : security_config_error(applied.error());
  co_await reply(connection, answer);
  post_change.run();
}

// Stores or clears the proxy and sends no reply. The mediator restart is requested on every call,
// without the before-and-after comparison that sync_config and options make.
void socks(config::Socks5Server setting) {
  // Has to be read before set_socks, since the last line compares it with the value that holds
  // afterwards.
  const bool prev_direct = config::direct_udp_allowed();
  // A setting without a proxy address clears the proxy.
  std::optional<config::Socks5Server> next;
  // The address alone decides: a setting of {"", "u", "p"} leaves next empty, so its user name and
  // password are dropped as well.
  if (!setting.proxy.empty()) next = std::move(setting);
  (void)config::set_socks(std::move(next));
  server::request_mediator_restart();
  LOG_INFO(kLog, "socks updated");
  common::restart_nat_test_if_changed(prev_direct);
}

// A path on Linux may hold arbitrary bytes. One that is not valid UTF-8 becomes an empty string,
// so the text built from it stays valid in this part.
std::string utf8_or_empty(const std::filesystem::path& path) {
  std::string text = path.string();
  return qmz_common::is_valid_utf8(text) ? text : std::string();
}

std::string system_info() {
  return fmt::format("log_path: {}, config: {}, username: {}", utf8_or_empty(config::log_path()),
                     utf8_or_empty(config::config_file_path("")), common::current_username());
}

// Success and failure both travel in a TrustedDeviceResponse, as its value or its error text, and
// not as the security config error the other coroutines use.
Task<void> trusted_device_management(TrustedDeviceCommand command, IpcConnection& connection) {
  auto work = [command = std::move(command)] {
    return trusted_devices::run_trusted_device_management(command);
  };
  auto outcome = co_await qmz_common::run_blocking(std::move(work));
  std::expected<TrustedDeviceReply, std::string> response;
  // The error branch also covers a pool task that failed, so the peer gets an answer in that case
  // too.
  if (outcome) response = std::move(*outcome);
  else response = std::unexpected(outcome.error().message());
  const Data answer = Data::make<"TrustedDeviceResponse">(std::move(response));
  co_await reply(connection, answer);
}

// Two kinds of nothing are kept apart: a null payload means that no codec configuration is cached,
// an empty string that one is cached but could not be turned into JSON.
std::optional<Data> cached_codec_config_answer() {
  auto cached = hwcodec::cached_codec_config();
  if (!cached) return Data::make<"HwCodecConfig">(std::nullopt);
  return Data::make<"HwCodecConfig">(hwcodec::codec_config_to_json(*cached).value_or(std::string()));
}

// The token of a screen-cast restore: "clear" empties it, "get" reads it; any other
// command is ignored.
std::optional<Data> restore_token(StringPair request) {
  // The names refer to the by-value parameter, which is why key can be moved into the answer
  // below.
  auto& [key, command] = request;
  if (command == "clear") {
    (void)config::set_local_option(key, "");
    return Data::make<"WaylandScreencastRestoreToken">(std::move(key), std::string());
  }
  if (command == "get") {
    // Read into a local first: the next line moves key away, and the order in which arguments are
    // evaluated is not fixed.
    std::string value = config::get_local_option_with_defaults(key);
    return Data::make<"WaylandScreencastRestoreToken">(std::move(key), std::move(value));
  }
  return std::nullopt;
}

// The answer of a branch that only reads process state; none for every other message.
std::optional<Data> answer_of_query(Data& data) {
  switch (data.index()) {
    case Data::index_of<"SocksWs">:
      // The optional payload tells a question from a value: a message that already carries one is
      // not a question and stays unanswered. ConfirmedKey, HasNoActiveConns and VideoConnCount
      // follow the same rule.
      if (*data.get_if<"SocksWs">()) return std::nullopt;
      return Data::make<"SocksWs">(
          std::pair(config::get_socks(), config::get_option("allow-websocket")));
    case Data::index_of<"Socks">:
      // handle_ipc_message comes here just for a Socks message without a setting; one that carries
      // a setting is handled there as a write.
      return Data::make<"Socks">(config::get_socks());
    case Data::index_of<"NatType">:
      return Data::make<"NatType">(config::get_nat_type());
    case Data::index_of<"OnlineStatus">:
      return Data::make<"OnlineStatus">(
          std::pair(config::max_rendezvous_latency(), config::get_key_confirmed()));
    case Data::index_of<"ConfirmedKey">:
      if (*data.get_if<"ConfirmedKey">()) return std::nullopt;
      // A key that is not confirmed yet still gets a reply, with a null payload, so the asker is
      // not left waiting.
      if (!config::get_key_confirmed()) return Data::make<"ConfirmedKey">(std::nullopt);
      {
        auto pair = config::get_key_pair();
        // The secret key goes first and the public key second; readers of the pair depend on that
        // order.
        return Data::make<"ConfirmedKey">(std::pair(std::move(pair.secret_key), std::move(pair.public_key)));
      }
    case Data::index_of<"SystemInfo">:
      return Data::make<"SystemInfo">(system_info());
    case Data::index_of<"HwCodecConfig">:
      return cached_codec_config_answer();
    case Data::index_of<"WaylandScreencastRestoreToken">:
      return restore_token(std::move(*data.get_if<"WaylandScreencastRestoreToken">()));
    case Data::index_of<"ClickTime">:
      return Data::make<"ClickTime">(server::LAST_CLICK_TIME().load(std::memory_order_acquire));
    case Data::index_of<"MouseMoveTime">:
      return Data::make<"MouseMoveTime">(server::LAST_MOUSE_MOVE_TIME().load(std::memory_order_acquire));
    case Data::index_of<"HasNoActiveConns">:
      if (*data.get_if<"HasNoActiveConns">()) return std::nullopt;
      return Data::make<"HasNoActiveConns">(server::has_no_active_conns());
    case Data::index_of<"VideoConnCount">:
      if (*data.get_if<"VideoConnCount">()) return std::nullopt;
      return Data::make<"VideoConnCount">(server::video_connection_count());
    case Data::index_of<"ControlPermissionsRemoteModify">:
      return Data::make<"ControlPermissionsRemoteModify">(server::remote_modify_permission());
    default:
      return std::nullopt;
  }
}

}  // namespace

// The message is taken by value and so lives in the coroutine frame across the awaits. The
// connection is a reference and has to outlive the returned task.
Task<void> handle_ipc_message(Data data, IpcConnection& connection) {
  switch (data.index()) {
    case Data::index_of<"SyncConfig">:
      co_await sync_config(std::move(*data.get_if<"SyncConfig">()), connection);
      break;
    case Data::index_of<"Options">:
      co_await options(std::move(*data.get_if<"Options">()), connection);
      break;
    case Data::index_of<"Socks">:
      // A setting makes this a write that ends here without a reply. An empty payload is a
      // question and falls through to the queries below.
      if (auto& setting = *data.get_if<"Socks">()) {
        socks(std::move(*setting));
        break;
      }
      [[fallthrough]];
    case Data::index_of<"SocksWs">:
    case Data::index_of<"NatType">:
    case Data::index_of<"OnlineStatus">:
    case Data::index_of<"ConfirmedKey">:
    case Data::index_of<"SystemInfo">:
    case Data::index_of<"WaylandScreencastRestoreToken">:
    case Data::index_of<"ClickTime">:
    case Data::index_of<"MouseMoveTime">:
    case Data::index_of<"HasNoActiveConns">:
    case Data::index_of<"VideoConnCount">:
    case Data::index_of<"ControlPermissionsRemoteModify">:
      if (auto answer = answer_of_query(data)) co_await reply(connection, *answer);
      break;
    case Data::index_of<"HwCodecConfig">:
      // Works like Socks: text replaces the codec configuration silently, and a message without
      // text asks for the cached one.
      if (auto& text = *data.get_if<"HwCodecConfig">()) {
        hwcodec::apply_codec_config_json(std::move(*text));
        break;
      }
      if (auto answer = answer_of_query(data)) co_await reply(connection, *answer);
      break;
    case Data::index_of<"TrustedDeviceManagement">:
      co_await trusted_device_management(std::move(*data.get_if<"TrustedDeviceManagement">()),
                                         connection);
      break;
    case Data::index_of<"CheckHwcodec">:
      (void)hwcodec::request_codec_probe();
      break;
    case Data::index_of<"TestRendezvousServer">:
      // The latency test blocks, so it gets a thread of its own and the handler can return at
      // once. Nothing joins the thread or reports its result to the peer.
      std::thread(common::test_rendezvous_latency_blocking).detach();
      break;
    case Data::index_of<"Deployed">:
      // The flag is cleared before the restart is requested, so that the work started by the
      // request finds it already false.
      server::DEPLOY_FLAG().store(false, std::memory_order_release);
      server::request_mediator_restart();
      break;
    case Data::index_of<"Config">: {
      auto& [name, value] = *data.get_if<"Config">();
      co_await handle_config_entry(std::move(name), std::move(value), connection);
      break;
    }
    case Data::index_of<"ControllingSessionCount">:
      // The message carries the full count, which replaces the stored one and is not added to it.
      server::CONTROLLING_SESSION_COUNT().store(*data.get_if<"ControllingSessionCount">(),
                                                std::memory_order_release);
      break;
    case Data::index_of<"SwitchSidesRequest">:
      co_await switch_sides_request(std::move(*data.get_if<"SwitchSidesRequest">()), connection);
      break;
    case Data::index_of<"SwitchSidesUuid">:
      co_await switch_sides_uuid(std::move(*data.get_if<"SwitchSidesUuid">()), connection);
      break;
    case Data::index_of<"Close">:
      co_await close_on_request();
      break;
    default:
      // Every variant without a branch is accepted and dropped without a reply.
      break;
  }
}

}  // namespace libvantorel::ipc
