/*
 * Sets up a Unix-domain listener for a postfix and turns each admitted peer into its own coroutine
 * on a single-threaded runtime. run_ipc_server owns that runtime and drives serve_ipc, which
 * awaits new_ipc_listener once and then loops over accepts. Setup depends on its order: harden the
 * directory, ask whether a server already answers, clear leftovers, bind, set the mode, write the
 * pid file. Since one thread runs everything, a blocking step holds up the other connections too.
 */
#include "src/ipc/server.h"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "libs/port/fs/fs.h"
#include "libs/port/process/process.h"
#include "libs/port/socket/socket.h"
#include "libs/qmz_common/src/config/paths.h"
#include "libs/qmz_common/src/log/log.h"
#include "src/ipc/auth/ipc_auth.h"
#include "src/ipc/connection.h"
#include "src/ipc/connection_task.h"
#include "src/ipc/fs/ipc_fs.h"

namespace libvantorel::ipc {

namespace {

namespace asio = boost::asio;
using qmz_common::Error;
using qmz_common::ErrorKind;
namespace config = qmz_common::config;

constexpr const char* kTarget = "libvantorel::ipc";
constexpr int kBacklog = 1024;
constexpr std::uint64_t kProbeTimeoutMs = 1000;
// A failing accept keeps failing while its cause lasts (no descriptors left, ...):
// the pause keeps the loop from spinning and flooding the log meanwhile.
constexpr auto kAcceptErrorPause = std::chrono::milliseconds(100);

// Compares process names, so a pid since reused by a differently named program does not count. The
// bounds keep the cast to pid_t positive: 4294967295 would otherwise become -1.
bool pid_file_names_live_server(const std::string& pid_path) {
  const auto pid = read_ipc_pid_file(pid_path);
  if (!pid || *pid == 0 || *pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  const auto theirs = port::process_name(static_cast<pid_t>(*pid));
  const auto ours = port::process_name(port::current_pid());
  return theirs && ours && *theirs == *ours;
}

// A pid file naming a running process of our name only earns a second probe: a server too busy for
// the first gets another chance before its socket is treated as stale. Without such a pid file
// there is a single probe. The pid file alone never proves that a server is alive.
Task<bool> server_alive(const std::string& socket_path, const std::string& postfix) {
  // (g++ 12 cannot compile co_await inside && or ||.)
  if (pid_file_names_live_server(socket_path + ".pid")) {
    const bool answered = co_await probe_ipc_server(postfix);
    if (answered) co_return true;
  }
  co_return co_await probe_ipc_server(postfix);
}

Result<IpcListener> bind_listener(const asio::any_io_executor& executor, const std::string& path) {
  auto fd = port::unix_stream_socket();
  if (!fd) return std::unexpected(fd.error());
  if (auto r = port::bind_unix(fd->get(), path); !r) return std::unexpected(r.error());
  if (auto r = port::listen_on(fd->get(), kBacklog); !r) return std::unexpected(r.error());
  IpcListener listener(executor);
  boost::system::error_code ec;
  listener.assign(asio::local::stream_protocol(), fd->get(), ec);
  if (ec) return std::unexpected(qmz_common::error_from(ec));
  // Ownership passes to the listener only once assign has succeeded. Without the release the
  // descriptor would be closed twice; released earlier, it would leak on the error return.
  fd->release();
  return listener;
}

[[noreturn]] void fatal_runtime_error(const char* cause) {
  LOG_ERROR(kTarget, "Failed building the Runtime: {}", cause);
  std::fprintf(stderr, "Failed building the Runtime: %s\n", cause);
  std::abort();
}

// Inside the accept loop, before any task exists: a refused peer is closed unread.
void start_connection(const asio::any_io_executor& executor, port::UniqueFd accepted,
                      const std::string& postfix, bool scoped) {
  if (scoped && !authorize_ipc_peer(accepted.get(), postfix)) return;
  auto stream = qmz_common::IpcStream::adopt(executor, std::move(accepted));
  if (!stream) {
    LOG_ERROR(kTarget, "Couldn't get client: {}", stream.error());
    return;
  }
  // The task takes the connection by value and owns it until it ends; nothing here waits for it.
  // The completion handler logs an escaped exception, so one failed connection does not disturb
  // the accept loop.
  asio::co_spawn(executor, ipc_connection_task(IpcConnection(std::move(*stream), postfix)),
                 [](std::exception_ptr e) {
                   if (e) LOG_ERROR(kTarget, "ipc connection task failed: {}",
                                    qmz_common::detail::exception_text(e));
                 });
}

}  // namespace

Task<bool> probe_ipc_server(std::string postfix) {
  auto connection = co_await ipc_connect(kProbeTimeoutMs, postfix);
  if (!connection) co_return false;
  // Only a server of root or of our own user is trusted to be the live one.
  const auto server_uid = port::peer_credentials(connection->native_handle()).uid;
  if (!server_uid || (*server_uid != 0 && *server_uid != port::effective_uid())) co_return false;
  // Elsewhere a connection to a peer with an accepted uid is proof enough. On "_service" the
  // server must also answer a request, within 1000 ms.
  if (postfix != "_service") co_return true;
  if (!co_await ipc_send(*connection, Data::make<"SyncConfig">(std::nullopt))) co_return false;
  auto reply = co_await ipc_next_timeout(*connection, kProbeTimeoutMs);
  if (!reply || !*reply) co_return false;
  const Data& data = **reply;
  // An empty SyncConfig is the same form as the request, so it proves nothing. SecurityConfigError
  // does count: a server that reports an error is still running.
  if (const auto* sync = data.get_if<"SyncConfig">()) co_return sync->has_value();
  co_return data.is<"SecurityConfigError">();
}

Task<Result<IpcListener>> new_ipc_listener(std::string postfix) {
  const std::string path = config::ipc_path(postfix);
  auto parts = split_ipc_path(path);
  if (!parts) co_return std::unexpected(parts.error());
  auto corrected = harden_ipc_dir(parts->parent, postfix);
  if (!corrected) co_return std::unexpected(corrected.error());

  // Whatever a corrected directory held came from someone else: never trusted.
  bool alive = false;
  if (!*corrected) alive = co_await server_alive(path, postfix);
  // With a live server nothing is removed, so the bind below meets the existing socket path and
  // its error goes back to the caller.
  if (!alive) {
    remove_stale_ipc_socket(path, postfix);
    if (*corrected) {
      if (auto r = scrub_corrected_ipc_dir(parts->parent, postfix); !r)
        co_return std::unexpected(r.error());
    }
  }

  auto listener = bind_listener(co_await asio::this_coro::executor, path);
  if (!listener) {
    LOG_ERROR(kTarget, "Failed to start ipc{} server at path {}: {}", postfix, path,
              listener.error());
    co_return std::unexpected(listener.error());
  }
  if (postfix == "_service")
    LOG_INFO(kTarget, "Started protected ipc service server: postfix={}", postfix);
  else
    LOG_INFO(kTarget, "Started ipc{} server at path: {}", postfix, path);

  // The mode a bind gives the socket depends on the umask, so it is set explicitly. 0666 lets
  // other users connect on service-scoped channels, where the accept loop then authorises each
  // peer.
  const mode_t mode = config::is_service_scoped_postfix(postfix) ? 0666 : 0600;
  if (auto r = port::change_mode_of_path(path, mode); !r) {
    LOG_ERROR(kTarget, "Failed to set permissions on ipc{} socket at path {}: {}", postfix, path,
              r.error());
    // A socket with the wrong mode must not stay behind. The removal's own error is dropped so
    // that the caller still gets the one that matters.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    co_return std::unexpected(r.error());
  }
  // Written last, so a setup that failed earlier has not written a pid file for this process.
  write_ipc_pid_file(path + ".pid", postfix);
  co_return std::move(*listener);
}

Task<Error> serve_ipc(std::string postfix) {
  auto listener = co_await new_ipc_listener(postfix);
  if (!listener) co_return listener.error();
  auto executor = co_await asio::this_coro::executor;
  const bool scoped = config::is_service_scoped_postfix(postfix);
  asio::steady_timer pause(executor);
  while (true) {
    // The accept is tried first and the wait entered only on WouldBlock, when no connection is
    // queued. After the wait the accept is tried again, as readiness alone hands over no
    // descriptor.
    auto accepted = port::accept_connection(listener->native_handle());
    if (!accepted && accepted.error().kind() == ErrorKind::WouldBlock) {
      auto [ec] = co_await listener->async_wait(IpcListener::wait_read,
                                                asio::as_tuple(asio::use_awaitable));
      if (!ec) continue;
      // A failed wait joins the path of a failed accept: logged, then a pause of 100 ms before the
      // next try.
      accepted = std::unexpected(qmz_common::error_from(ec));
    }
    if (!accepted) {
      LOG_ERROR(kTarget, "Couldn't get client: {}", accepted.error());
      pause.expires_after(kAcceptErrorPause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    start_connection(executor, std::move(*accepted), postfix, scoped);
    // While peers keep connecting the accept never finds the queue empty: without
    // giving way here, a flood of connections (refused ones too) starves every task.
    co_await asio::post(executor, asio::use_awaitable);
  }
}

Result<> run_ipc_server(std::string_view postfix) {
  std::unique_ptr<asio::io_context> runtime;
  try {
    runtime = std::make_unique<asio::io_context>(1);
  } catch (const std::exception& e) {
    fatal_runtime_error(e.what());
  }
  std::optional<Error> failure;
  // The handler stores the error before it stops the runtime; the stop makes run return even while
  // connection tasks are pending. Capturing locals by reference works because run is called from
  // this same function.
  asio::co_spawn(*runtime, serve_ipc(std::string(postfix)),
                 [&](std::exception_ptr e, Error error) {
                   failure = e ? Error(qmz_common::detail::exception_text(e)) : std::move(error);
                   runtime->stop();
                 });
  // An exception leaving run does not put the io_context in the stopped state, so run may be
  // called again without a restart. A normal return ends the loop.
  while (true) {
    try {
      runtime->run();
      break;
    } catch (const std::exception& e) {
      // A handler that threw: the others go on.
      LOG_ERROR(kTarget, "ipc runtime handler failed: {}", e.what());
    }
  }
  // Covers a run that returned without the completion handler storing anything, so the dereference
  // below always has a value.
  if (!failure) failure = Error("ipc server runtime stopped");
  return std::unexpected(std::move(*failure));
}

}  // namespace libvantorel::ipc
