// privacy: drives the privacy-mode framework and its platform half on the displays
// of $DISPLAY, one command a line on standard input, one answer line each:
//   on N | off N [STATE] | check-on N | check-off N | owner | impl | switch KEY
//   platform on|off | state | wait MS | serve POSTFIX | exit
// System log records go to standard error as "syslog: TEXT". At exit or end of input
// the tool does nothing to privacy mode itself (the platform half's exit hook runs).
// serve runs the IPC server of the handler on POSTFIX beside the commands (its log
// records to standard error too): a Close there ends the process, and started as
// `vantorel-dev --server privacy` that Close turns privacy mode off first.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libs/port/system_log/system_log.h"
#include "libs/port/fake_desktop/seams.h"
#include "libs/qmz_common/src/log/log.h"
#include "src/entry/service_logger.h"
#include "src/ipc/server.h"
#include "platform/macos/privacy_mode/privacy_mode.h"
#include "src/privacy_mode/privacy_mode.h"
#include "tools/vantorel-dev/command.h"

namespace vantorel_dev {

namespace {

namespace pm = libvantorel::privacy_mode;
using libvantorel::ipc::PrivacyModeState;

constexpr std::string_view kUsage =
    "privacy   (commands on standard input: on N, off N [OffSucceeded|OffByPeer|OffUnknown], "
    "check-on N, check-off N, owner, impl, switch KEY, platform on|off, state, wait MS, "
    "serve POSTFIX, exit)";

std::optional<std::int32_t> conn_id(const std::string& text) {
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::optional<PrivacyModeState>> state_of(const std::vector<std::string>& words) {
  if (words.size() == 2) return std::optional<PrivacyModeState>();
  if (words.size() != 3) return std::nullopt;
  if (words[2] == "OffSucceeded") return PrivacyModeState::make<"OffSucceeded">();
  if (words[2] == "OffByPeer") return PrivacyModeState::make<"OffByPeer">();
  if (words[2] == "OffUnknown") return PrivacyModeState::make<"OffUnknown">();
  return std::nullopt;
}

std::string error_line(const qmz_common::Error& error) { return "error: " + error.message(); }

const std::string kBad = "error: bad command";
const std::string kNone = "error: no privacy mode implementation";

// One answer line for one command line; nothing for exit.
std::optional<std::string> answer(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string word; in >> word;) w.push_back(word);
  if (w.empty()) return kBad;
  const std::string& cmd = w[0];
  if (cmd == "exit" && w.size() == 1) return std::nullopt;

  if ((cmd == "on" || cmd == "check-on" || cmd == "check-off") && w.size() == 2) {
    const auto id = conn_id(w[1]);
    if (!id) return kBad;
    std::string out = kNone;
    pm::with_current_privacy_mode([&](pm::PrivacyModeImpl* impl) {
      if (impl == nullptr) return;
      if (cmd == "check-off") {
        const auto r = impl->check_off_privacy_mode(*id);
        out = r ? "ok" : error_line(r.error());
        return;
      }
      const auto r = cmd == "on" ? impl->turn_on_privacy_mode(*id) : impl->check_on_privacy_mode(*id);
      out = r ? (*r ? "true" : "false") : error_line(r.error());
    });
    return out;
  }
  if (cmd == "off" && (w.size() == 2 || w.size() == 3)) {
    const auto id = conn_id(w[1]);
    const auto state = state_of(w);
    if (!id || !state) return kBad;
    const auto r = pm::turn_off_current_privacy_mode(*id, *state);
    if (!r) return "none";
    return *r ? "ok" : error_line(r->error());
  }
  if (cmd == "owner" && w.size() == 1) {
    std::int32_t owner = 0;
    pm::with_current_privacy_mode([&](pm::PrivacyModeImpl* impl) {
      if (impl != nullptr) owner = impl->owner_conn_id();
    });
    return "owner " + std::to_string(owner);
  }
  if (cmd == "impl" && w.size() == 1) {
    std::string key = "none";
    pm::with_current_privacy_mode([&](pm::PrivacyModeImpl* impl) {
      if (impl != nullptr) key = impl->impl_key();
    });
    return "impl " + key;
  }
  if (cmd == "switch" && w.size() == 2) {
    pm::switch_privacy_mode_impl(w[1]);
    return "ok";
  }
  if (cmd == "platform" && w.size() == 2 && (w[1] == "on" || w[1] == "off"))
    return MacSetPrivacyMode(w[1] == "on") ? "true" : "false";
  if (cmd == "state" && w.size() == 1) {
    const auto s = platform::macos::blackout_snapshot();
    return "active=" + std::to_string(s.active) + " shutdown_requested=" +
           std::to_string(s.shutdown_requested) + " monitor_running=" +
           std::to_string(s.monitor_running) + " saved=" + std::to_string(s.saved);
  }
  if (cmd == "wait" && w.size() == 2) {
    unsigned ms = 0;
    const auto [end, ec] = std::from_chars(w[1].data(), w[1].data() + w[1].size(), ms);
    if (ec != std::errc() || end != w[1].data() + w[1].size()) return kBad;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return "ok";
  }
  if (cmd == "serve" && w.size() == 2) {
    static bool serving = false;
    if (serving) return kBad;
    serving = true;
    qmz_common::log::install(libvantorel::service_log_spec(), {qmz_common::log::make_stderr_sink()});
    std::thread([postfix = w[1]] {
      const auto r = libvantorel::ipc::run_ipc_server(postfix);
      std::fprintf(stderr, "error: %s\n", r.error().message().c_str());
    }).detach();
    return "ok";
  }
  return kBad;
}

int privacy(Args args) {
  if (!args.empty()) return usage_error(kUsage);
  port::set_system_log_sink([](std::string_view text) {
    std::fprintf(stderr, "syslog: %.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
  });
  return answer_lines(answer);
}

const Register privacy_cmd{"privacy", kUsage, privacy};

}  // namespace

}  // namespace vantorel_dev
