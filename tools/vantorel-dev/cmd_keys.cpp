// keys: key injection and the held-key table on the synthetic input of $DISPLAY, one
// command a line on standard input, one answer line each:
//   map KEY | layout | key-up KEY | press KEY | hold CODE [AGE_MS]
//   hold-raw KIND CODE [AGE_MS] | sweep | sweep-exit | close | sim-init LOCATION | exit
// KEY is the JSON of an InputKey ("F5", {"Layout":"a"}, {"Raw":300}). Log records (debug
// and up) go to standard error.
// codec-probe: runs the codec probe on this executable and waits for its last line.
#include <time.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "libs/input_events/src/macos/simulate/simulate.h"
#include "libs/ovrin/src/macos/macos_impl/macos_impl.h"
#include "libs/port/main_queue/main_queue.h"
#include "libs/port/synthetic_input/synthetic_input.h"
#include "libs/qmz_common/src/json/codec.h"
#include "libs/qmz_common/src/log/log.h"
#include "libs/skrel/src/common/hwcodec/hwcodec.h"
#include "src/server/input_service/input_service.h"
#include "tools/vantorel-dev/command.h"

namespace vantorel_dev {

namespace {

namespace inj = ovrin::macos::macos_impl;
namespace is = libvantorel::server::input_service;
using libvantorel::ipc::InputKey;

constexpr std::string_view kUsage =
    "keys   (commands on standard input: map KEY, layout, key-up KEY, press KEY, "
    "hold CODE [AGE_MS], hold-raw KIND CODE [AGE_MS], sweep, sweep-exit, close, "
    "sim-init HID|Session|AnnotatedSession, exit)";

const std::string kBad = "error: bad command";

template <class T>
std::optional<T> number(const std::string& text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The age of the press being recorded, subtracted from the real clock.
std::atomic<std::uint64_t> g_age_ms{0};
timespec aged_now() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  const std::uint64_t age = g_age_ms.load();
  const __int128 ns = static_cast<__int128>(t.tv_sec) * 1000000000 + t.tv_nsec -
                      static_cast<__int128>(age) * 1000000;
  // Before the clock's start is as old as a press can be.
  if (ns <= 0) return timespec{0, 0};
  return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

std::string hold(const is::HeldKey& key, std::uint64_t age_ms) {
  g_age_ms = age_ms;
  is::record_key_state(key, true);
  g_age_ms = 0;
  return "held " + std::to_string(is::held_key_count());
}

// The sweep, or the exit variant the way a closing process runs it (once per process).
std::string sweep(bool at_exit) {
  const std::size_t before = is::held_key_count();
  std::size_t released = 0;
  if (at_exit) {
    is::fix_key_down_timeout_at_exit();
    released = before - is::held_key_count();
  } else {
    released = is::fix_key_down_timeout(false);
  }
  port::main_queue().sync([] {});  // the releases ran before this
  port::synthetic_input().confirm();
  return "released " + std::to_string(released) + " held " + std::to_string(is::held_key_count());
}

std::string keycode_text(const std::optional<unsigned>& keycode) {
  return keycode ? std::to_string(*keycode) : "none";
}

// The whole remainder of the line after the command word.
std::string rest_of(const std::string& line, const std::string& cmd) {
  auto rest = line.substr(line.find(cmd) + cmd.size());
  const auto start = rest.find_first_not_of(" \t");
  return start == std::string::npos ? std::string() : rest.substr(start);
}

std::optional<std::string> answer(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string word; in >> word;) w.push_back(word);
  if (w.empty()) return kBad;
  const std::string& cmd = w[0];
  if (cmd == "exit" && w.size() == 1) return std::nullopt;

  if (cmd == "map" || cmd == "key-up" || cmd == "press") {
    const auto key = qmz_common::json::from_json<InputKey>(rest_of(line, cmd));
    if (!key) return "error: " + key.error().message();
    auto& injector = inj::KEY_INJECTOR();
    std::lock_guard lock(injector.lock);
    if (cmd == "map") return "code " + std::to_string(inj::key_to_mac_keycode(injector.get(), *key));
    if (cmd == "key-up") {
      const auto posted = inj::key_up(injector.get(), *key);
      port::synthetic_input().confirm();
      if (!posted) return "not posted";
      return "posted code=" + std::to_string(posted->code) + " keycode=" + keycode_text(posted->keycode);
    }
    const std::uint16_t code = inj::key_to_mac_keycode(injector.get(), *key);
    auto& input = port::synthetic_input();
    auto event = input.create_key_event(code, true);
    if (!event) return "error: no event source";
    event->user_data = inj::kInjectionMarker;
    const auto posted = input.post(*event, port::TapLocation::HID);
    input.confirm();
    return "pressed keycode=" + keycode_text(posted.keycode);
  }
  if (cmd == "layout" && w.size() == 1) {
    const auto id = port::synthetic_input().layout_id();
    return "layout " + id.value_or("none");
  }
  if ((cmd == "hold" && (w.size() == 2 || w.size() == 3)) ||
      (cmd == "hold-raw" && (w.size() == 3 || w.size() == 4))) {
    const bool raw = cmd == "hold-raw";
    const std::size_t age_at = raw ? 3 : 2;
    const auto age = w.size() > age_at ? number<std::uint64_t>(w[age_at]) : std::uint64_t{0};
    if (!age) return "error: AGE_MS is not a number of milliseconds";
    if (!raw) {
      const auto code = number<std::uint64_t>(w[1]);
      if (!code) return "error: CODE is not an unsigned 64-bit number";
      return hold(is::ControlCode{*code}, *age);
    }
    const auto kind = number<std::uint16_t>(w[1]);
    const auto code = number<std::uint16_t>(w[2]);
    if (!kind || !code) return "error: KIND and CODE are unsigned 16-bit numbers";
    return hold(is::RawKey{*kind, *code}, *age);
  }
  if ((cmd == "sweep" || cmd == "sweep-exit") && w.size() == 1) return sweep(cmd == "sweep-exit");
  if (cmd == "close" && w.size() == 1) {
    // Close in a process that is neither the main nor the server process.
    LOG_INFO("libvantorel::ipc", "Receive close message");
    is::fix_key_down_timeout_at_exit();
    std::fflush(nullptr);
    std::exit(255);
  }
  if (cmd == "sim-init" && w.size() == 2) {
    namespace sim = qelv::macos::simulate;
    if (w[1] == "HID") sim::sim_init(port::TapLocation::HID);
    else if (w[1] == "Session") sim::sim_init(port::TapLocation::Session);
    else if (w[1] == "AnnotatedSession") sim::sim_init(port::TapLocation::AnnotatedSession);
    else return "error: LOCATION is HID, Session or AnnotatedSession";
    return "ok";
  }
  return kBad;
}

int keys(Args args) {
  if (!args.empty()) return usage_error(kUsage);
  is::set_monotonic_clock(&aged_now);
  return answer_lines(answer);
}

const Register keys_cmd{"keys", kUsage, keys, {.log_levels = "debug"}};

// Prints "started" and the probe's lines (on standard error) up to its last one.
int codec_probe(Args args) {
  if (!args.empty()) return usage_error("codec-probe");
  struct LastLine final : qmz_common::log::Sink {
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
    void write(const qmz_common::log::Record& r) override {
      std::fprintf(stderr, "%.*s %.*s\n", static_cast<int>(r.target.size()), r.target.data(),
                   static_cast<int>(r.message.size()), r.message.data());
      const std::string_view m = r.message;
      std::lock_guard l(lock);
      if (m.starts_with("Check hwcodec config, exit with:") ||
          m.starts_with("Check hwcodec config, wait result:") ||
          m.starts_with("Check hwcodec config, error attempting to wait:")) {
        done = true;
        cv.notify_all();
      }
    }
  };
  auto sink = std::make_shared<LastLine>();
  qmz_common::log::install(*qmz_common::log::LogSpec::parse("debug"), {sink});
  if (!skrel::common::hwcodec::request_codec_probe()) {
    std::printf("not started\n");
    return 0;
  }
  std::printf("started\n");
  std::fflush(stdout);
  std::unique_lock l(sink->lock);
  // The probe ends after about 30 s when the child hangs; this bounds a probe that
  // ends silently (no line comes).
  sink->cv.wait_for(l, std::chrono::seconds(40), [&] { return sink->done; });
  return 0;
}

const Register codec_probe_cmd{"codec-probe", "codec-probe", codec_probe};

}  // namespace

}  // namespace vantorel_dev
