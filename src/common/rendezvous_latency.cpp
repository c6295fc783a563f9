/*
 * Spawns one connect measurement per listed server, joins them all and then clears the latency
 * table. Each measurement reports to the configuration and then to the observer without waiting
 * for the others, so a slow server delays only the final clearing. The observer is a process-wide
 * slot without a lock and must not be changed while a test runs.
 */
#include "src/common/rendezvous_latency.h"

#include <chrono>
#include <vector>

#include "libs/qmz_common/src/config/rendezvous.h"
#include "libs/qmz_common/src/helpers/join_handle.h"
#include "libs/qmz_common/src/socket_client/address.h"
#include "libs/qmz_common/src/socket_client/dispatch.h"

namespace libvantorel::common {

using qmz_common::Task;

namespace {

LatencyObserver& LATENCY_OBSERVER() {
  // Never freed, so a measurement still running at process exit finds the observer intact.
  static auto& observer = *new LatencyObserver();
  return observer;
}

}  // namespace

void set_latency_observer(LatencyObserver observer) { LATENCY_OBSERVER() = std::move(observer); }

void test_rendezvous_latency_blocking() { qmz_common::block_on(test_rendezvous_latency()); }

Task<void> test_rendezvous_latency() {
  const auto servers = qmz_common::config::get_rendezvous_servers();
  // With nothing to compare, the table is left as it is, entries included.
  if (servers.size() < 2) co_return;
  auto executor = co_await qmz_common::asio::this_coro::executor;
  std::vector<qmz_common::JoinHandle> tasks;
  tasks.reserve(servers.size());
  // All are started before the first join, so the whole takes about as long as the slowest one,
  // not the sum.
  for (const auto& server : servers)
    tasks.push_back(qmz_common::spawn_joinable(executor, measure_rendezvous_latency(server)));
  for (auto& task : tasks) co_await task.join();
  qmz_common::config::reset_rendezvous_latencies();
}

Task<void> measure_rendezvous_latency(std::string server) {
  const auto start = qmz_common::SteadyClock::now();
  // `target` serves for connecting only; the report below uses `server` as listed.
  const std::string target = qmz_common::with_default_port(server, qmz_common::config::RENDEZVOUS_PORT);
  bool stood = false;
  {
    auto stream = co_await qmz_common::connect_endpoint_text(target, kLatencyConnectTimeoutMs);
    stood = stream.has_value();
  }  // closed at once
  const std::int64_t latency =
      stood ? std::chrono::duration_cast<std::chrono::microseconds>(qmz_common::SteadyClock::now() - start).count()
            : -1;
  (void)qmz_common::config::update_rendezvous_latency(server, latency);
  if (const auto& observer = LATENCY_OBSERVER()) observer(server, latency);
}

}  // namespace libvantorel::common
