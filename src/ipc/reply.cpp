/*
 * Awaits one send and drops its error after logging, so callers need no check; connection and data
 * must outlive that await.
 */
#include "src/ipc/reply.h"

#include "libs/qmz_common/src/log/log.h"

namespace libvantorel::ipc {

qmz_common::Task<void> reply(IpcConnection& connection, const Data& data) {
  auto sent = co_await ipc_send(connection, data);
  if (!sent) qmz_common::log::log_only(sent.error().message(), "libvantorel::ipc");
}

Data security_config_error(const qmz_common::Error& error) {
  return Data::make<"SecurityConfigError">(error.message());
}

}  // namespace libvantorel::ipc
