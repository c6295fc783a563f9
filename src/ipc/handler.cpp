#include "src/ipc/handler.h"

#include "libs/qmz_common/src/config/config.h"
#include "libs/qmz_common/src/config/config2.h"
#include "libs/qmz_common/src/log/log.h"
#include "src/server/restart_options.h"
#include "src/trusted_devices/config/config.h"

namespace libvantorel::ipc {

namespace {

using qmz_common::Task;

constexpr std::string_view kLog = "libvantorel::ipc";

// At most one reply per message, on the connection that carried it; a failed send is
// only logged and the branch goes on.
Task<void> reply(IpcConnection& connection, const Data& data) {
  if (auto sent = co_await connection.send(data); !sent)
    qmz_common::log::log_only(sent.error().message(), kLog);
}

Data security_error(const qmz_common::Error& e) {
  return Data::make<"SecurityConfigError">(e.message());
}

Task<void> sync_config(std::optional<SyncConfigPayload> payload, IpcConnection& connection) {
  if (!payload) {
    auto read_back = [] { return qmz_common::config::read_config2_for_sync(); };
    auto config2 = co_await qmz_common::run_blocking(std::move(read_back));
    // Replies are named values: g++ 12 mishandles non-trivial temporaries inside
    // co_await expressions.
    const Data answer = config2 ? Data::make<"SyncConfig">(SyncConfigPayload{
                                      qmz_common::config::get_config(), std::move(*config2)})
                                : security_error(config2.error());
    co_await reply(connection, answer);
    co_return;
  }
  // The comparison runs once after the reply, or when this task is dropped earlier.
  server::PostChangeGuard post_change(
      [snapshot = server::snapshot_restart_options()]() mutable {
        server::restart_if_options_changed(std::move(snapshot));
      });
  auto apply = [pair = std::move(*payload)]() mutable {
    return trusted_devices::apply_synced_config_with_grants(std::move(pair.first),
                                                            std::move(pair.second));
  };
  auto applied = co_await qmz_common::run_blocking(std::move(apply));
  const Data answer =
      applied ? Data::make<"SyncConfig">(std::nullopt) : security_error(applied.error());
  co_await reply(connection, answer);
  post_change.run();
}

}  // namespace

Task<void> handle_ipc_message(Data data, IpcConnection& connection) {
  switch (data.index()) {
    case Data::index_of<"SyncConfig">:
      co_await sync_config(std::move(*data.get_if<"SyncConfig">()), connection);
      break;
    default:
      // Every variant without a branch is accepted and dropped without a reply.
      break;
  }
}

}  // namespace libvantorel::ipc
