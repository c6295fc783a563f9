// nat-test, nat-thread, ipv6-probe, rendezvous-latency: the NAT-type test, the IPv6
// probe and the rendezvous latency test from a shell, with the options and proxy of
// the user running the tool (HOME, VANTOREL_DEV_SETTINGS); the log goes to standard
// error (VANTOREL_LOG).
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "libs/qmz_common/src/config/config2.h"
#include "libs/qmz_common/src/config/options.h"
#include "libs/qmz_common/src/config/rendezvous.h"
#include "libs/qmz_common/src/log/log.h"
#include "libs/qmz_common/src/tcp/tcp.h"
#include "src/common/ipv6_probe.h"
#include "src/common/nat_probe.h"
#include "src/common/rendezvous_latency.h"
#include "src/entry/service_logger.h"
#include "tools/vantorel-dev/command.h"
#include "tools/vantorel-dev/number.h"
#include "tools/vantorel-dev/settings_hook.h"

namespace vantorel_dev {

namespace {

// The flush hands each line over at once, even when standard output is a pipe, which stdio would
// otherwise buffer in blocks.
void say(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

// Each command calls this after its argument check and returns 2 when it is false, before any
// probe has started.
bool set_up() { return apply_settings_hook(); }

// Both values are read back from the configuration after the test, so they show what is stored
// there, not what the test returned.
void nat_state_lines() {
  say("nat_type " + std::to_string(qmz_common::config::get_nat_type()));
  say("local-ip-addr " + qmz_common::config::get_option("local-ip-addr"));
}

int nat_test(Args args) {
  if (!args.empty()) return usage_error("nat-test");
  if (!set_up()) return 2;
  const auto result = qmz_common::block_on(libvantorel::common::test_nat_type());
  // Three outcomes share this line: an error text, or the test's own true or false. The exit
  // status is 0 for all three, so a script has to read the text.
  say(result ? std::string("result ") + (*result ? "true" : "false") : "error: " + result.error().message());
  nat_state_lines();
  return 0;
}

int nat_thread(Args args) {
  if (!args.empty()) return usage_error("nat-thread");
  if (!set_up()) return 2;
  // This call hands nothing back; the two state lines that follow are the command's own output.
  libvantorel::common::nat_test_thread();
  nat_state_lines();
  return 0;
}

constexpr std::string_view kIpv6Usage = "ipv6-probe [--stun HOST:PORT]... [--resolver [ADDR]:PORT] [--runs N]";

int ipv6_probe(Args args) {
  auto targets = libvantorel::common::default_ipv6_probe_targets();
  bool own_servers = false;
  unsigned runs = 1;
  // Options are read in pairs, name then value. A name at the end without a value, such as a lone
  // "--runs", gives i + 1 = 1 with size 1 and ends in the usage error.
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return usage_error(kIpv6Usage);
    const std::string value(args[i + 1]);
    if (args[i] == "--stun") {
      // The first --stun drops the default servers and later ones add to the list, so "--stun a:1
      // --stun b:2" probes just those two. Without the flag, the second would wipe out the first.
      if (!own_servers) targets.stun_servers.clear();
      own_servers = true;
      targets.stun_servers.push_back(value);
    } else if (args[i] == "--resolver") {
      targets.resolver = value;
    } else if (args[i] == "--runs") {
      const auto n = parse_number<unsigned>(value);
      if (!n) return usage_error(kIpv6Usage);
      runs = *n;
    } else {
      return usage_error(kIpv6Usage);
    }
  }
  if (!set_up()) return 2;
  for (unsigned run = 0; run < runs; ++run) {
    libvantorel::common::ipv6_probe_blocking(targets);
    // Read anew after every run, so N runs print N lines, with "none" where no address is held.
    const auto found = libvantorel::common::public_ipv6();
    say("public_ipv6 " + (found ? qmz_common::endpoint_text(qmz_common::TcpEndpoint(found->address(), found->port()))
                                : std::string("none")));
  }
  return 0;
}

int rendezvous_latency(Args args) {
  if (!args.empty()) return usage_error("rendezvous-latency");
  if (!set_up()) return 2;
  // The observer stays installed after this function returns, so the mutex it locks has static
  // storage; a plain local would be gone by then.
  static std::mutex out;
  libvantorel::common::set_latency_observer([](const std::string& server, std::int64_t latency) {
    std::lock_guard lock(out);
    say(server + " " + std::to_string(latency));
  });
  libvantorel::common::test_rendezvous_latency_blocking();
  say("rendezvous_server " +
      qmz_common::config::CONFIG2().read([](const auto& c) { return c.rendezvous_server; }));
  auto& latencies = qmz_common::config::RENDEZVOUS_LATENCIES();
  std::size_t entries = 0;
  {
    // The lock covers just the size read and is released before the line is printed.
    std::lock_guard lock(latencies.lock);
    entries = latencies.table.size();
  }
  say("table " + std::to_string(entries));
  return 0;
}

const Register nat_test_cmd{"nat-test", "nat-test", nat_test, {.log_levels = libvantorel::kDefaultLogSpec}};
const Register nat_thread_cmd{"nat-thread", "nat-thread", nat_thread, {.log_levels = libvantorel::kDefaultLogSpec}};
const Register ipv6_probe_cmd{"ipv6-probe", kIpv6Usage, ipv6_probe, {.log_levels = libvantorel::kDefaultLogSpec}};
const Register latency_cmd{"rendezvous-latency", "rendezvous-latency", rendezvous_latency, {.log_levels = libvantorel::kDefaultLogSpec}};

}  // namespace

}  // namespace vantorel_dev
