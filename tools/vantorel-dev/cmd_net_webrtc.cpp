// net: the WebRTC line commands (the table of `net` lists them after its own).
//   webrtc-connect TARGET|- MS [relay]   a WebRTC stream from connect_webrtc ("-": no target)
//   answer ENDPOINT      the peer's answer     candidate JSON   one remote candidate
//   send-pattern LEN SEED   raw HEX            next-sha         state      sessions
// A new stream is announced with its endpoint, key and settings lines; its local
// candidates follow unprompted ("candidate JSON" each, then "end-of-candidates").
#include <cstdint>
#include <string>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "libs/qmz_common/src/config/options.h"
#include "libs/qmz_common/src/webrtc/ice_servers.h"
#include "libs/qmz_common/src/webrtc/runtime.h"
#include "libs/qmz_common/src/webrtc/sessions.h"
#include "libs/qmz_common/src/webrtc/setup.h"
#include "libs/qmz_common/src/webrtc/webrtc.h"
#include "tools/vantorel-dev/hex.h"
#include "tools/vantorel-dev/net_session.h"
#include "tools/vantorel-dev/number.h"

namespace vantorel_dev::net {

namespace {

namespace webrtc = qmz_common::webrtc;
using qmz_common::Error;
using qmz_common::ErrorKind;
using qmz_common::Task;
using qmz_common::TransportStream;

// "error (KIND): TEXT" with the WebRTC stream's kinds.
void rtc_error_line(const Error& e) {
  // Unlike io_error_line, this also puts a time-out in brackets, as "error (timed-out): TEXT".
  const char* kind = "other";
  switch (e.kind()) {
    case ErrorKind::TimedOut: kind = "timed-out"; break;
    case ErrorKind::BrokenPipe: kind = "broken-pipe"; break;
    case ErrorKind::InvalidData: kind = "invalid-data"; break;
    case ErrorKind::InvalidInput: kind = "invalid-input"; break;
    case ErrorKind::WriteZero: kind = "write-zero"; break;
    default: break;
  }
  say(std::string("error (") + kind + "): " + e.message());
}

// Prints exactly one error line whenever it returns null: stream_or_say's when there is no stream,
// its own when the last stream is of another kind. The pointer leads into the session's stream.
webrtc::WebRtcStream* rtc_or_say(Session& s) {
  auto* t = stream_or_say(s);
  if (!t) return nullptr;
  if (auto* w = std::get_if<webrtc::WebRtcStream>(&t->inner)) return w;
  say("error: not a WebRTC stream");
  return nullptr;
}

// The shared pointer is taken by value, so the coroutine keeps the receiver alive even if the
// stream is dropped meanwhile. The lock is held until the loop ends, so no one else can lock the
// receiver before then. An empty result from recv ends the loop.
Task<void> print_candidates(std::shared_ptr<qmz_common::AsyncLocked<webrtc::TextReceiver>> candidates) {
  auto rx = co_await candidates->lock();
  while (auto text = co_await rx->recv()) say("candidate " + *text);
  say("end-of-candidates");
}

void webrtc_connect(Session& s, Words w) {
  const auto ms = parse_number<std::uint64_t>(w[1]);
  if (!ms) return say("error: bad time-out");
  if (w.size() == 3 && w[2] != "relay") return say("error: usage: webrtc-connect TARGET|- MS [relay]");
  // "-" stands for an empty target, which later makes the settings line say checks=default.
  const std::string target = w[0] == "-" ? std::string() : std::string(w[0]);
  const bool relay = w.size() == 3;
  auto stream = qmz_common::block_on(s.runtime, webrtc::connect_webrtc(target, *ms, relay));
  if (!stream) return error_line(stream.error());
  // The same steps as connected() in the command table's file, repeated here because the relay
  // choice has to reach webrtc_connected.
  s.streams.emplace_back(std::move(*stream));
  say(std::string("connected ") + s.streams.back().variant_name() +
      " local=" + qmz_common::endpoint_text(qmz_common::local_addr(s.streams.back())));
  webrtc_connected(s.streams.back(), target, relay);
}

void answer(Session& s, Words w) {
  auto* rtc = rtc_or_say(s);
  if (!rtc) return;
  auto r = qmz_common::block_on(s.runtime, webrtc::webrtc_apply_remote_answer(*rtc, w[0]));
  if (!r) return error_line(r.error());
  // Confirms only that the call took the answer; "state" shows whether the stream is connected.
  say("answer applied");
}

// The JSON is the rest of the line, spaces included.
void candidate(Session& s, Words w) {
  auto* rtc = rtc_or_say(s);
  if (!rtc) return;
  // Spans from the first word to the end of the last one in the shared line buffer. front() and
  // back() need at least one word, which the table's minimum of 1 ensures.
  const std::string_view json(w.front().data(), w.back().data() + w.back().size() - w.front().data());
  auto r = qmz_common::block_on(s.runtime, webrtc::webrtc_add_remote_candidate(*rtc, json));
  if (!r) return error_line(r.error());
  say("candidate added");
}

void send_pattern(Session& s, Words w) {
  // Takes a stream of any kind, not just WebRTC, as it sends through the common framing.
  auto* t = stream_or_say(s);
  if (!t) return;
  const auto len = parse_number<std::size_t>(w[0]);
  const auto seed = parse_number<unsigned>(w[1]);
  if (!len || !seed) return say("error: bad pattern");
  const auto bytes = pattern_bytes(*len, *seed);
  auto r = qmz_common::block_on(s.runtime, qmz_common::send_frame(*t, bytes));
  if (!r) return rtc_error_line(r.error());
  say("sent");
}

// One data-channel message as it is, past the fragment format.
void raw(Session& s, Words w) {
  auto* rtc = rtc_or_say(s);
  if (!rtc) return;
  const auto bytes = parse_hex_line(w[0]);
  if (!bytes.error.empty()) return say("error: " + bytes.error);
  // The lambda object is a temporary that lives to the end of this statement, and block_on runs
  // the coroutine to its end within it, so the captured references stay valid. Storing the task
  // first and running it in a later statement would leave it with a dead closure.
  auto r = qmz_common::block_on(s.runtime, [&]() -> Task<qmz_common::Result<void>> {
    // The connection and then the data channel are awaited before the write, and a failure of
    // either is returned in place of the write's result.
    if (auto up = co_await webrtc::wait_webrtc_connected(*rtc); !up) co_return up;
    auto channel = co_await webrtc::wait_data_channel(*rtc);
    if (!channel) co_return std::unexpected(std::move(channel.error()));
    co_return co_await (*channel)->write(bytes.bytes);
  }());
  if (!r) return rtc_error_line(r.error());
  say("sent");
}

void next_sha(Session& s, Words) {
  auto* t = stream_or_say(s);
  if (!t) return;
  auto r = qmz_common::block_on(s.runtime, qmz_common::next_message(*t));
  if (!r) return rtc_error_line(r.error());
  if (!*r) return say("end");
  // Prints the length and a digest in place of the bytes. An empty frame has a digest too, so the
  // line keeps its three parts.
  say("frame " + std::to_string((**r).size()) + " " + sha256_hex((**r).span()));
}

void state(Session& s, Words) {
  auto* rtc = rtc_or_say(s);
  if (!rtc) return;
  // A copy, so the kind and the reason printed below belong to the same moment.
  const webrtc::ConnState now = rtc->state.borrow();
  std::string text = "state ";
  switch (now.kind) {
    case webrtc::ConnState::Kind::Connecting: text += "Connecting"; break;
    case webrtc::ConnState::Kind::Connected: text += "Connected"; break;
    case webrtc::ConnState::Kind::Closed: text += "Closed " + now.reason; break;
  }
  // The flag is a separate atomic read after the state was copied, so the two may not describe the
  // same instant.
  say(text + " disconnected=" + (rtc->disconnected->load() ? "true" : "false"));
}

const char* flag(bool b) { return b ? "true" : "false"; }

// The lines are built while the table is locked and printed after the coroutine has ended and let
// go of it. The three values of an entry are loaded one by one, so they are not a single snapshot.
void sessions(Session& s, Words) {
  const auto lines = qmz_common::block_on(s.runtime, []() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto table = co_await webrtc::WEBRTC_SESSIONS().lock();
    for (const auto& [key, stream] : *table) {
      const auto& use = *stream.use_record;
      out.push_back("session " + key + " users=" + std::to_string(use.users.load()) +
                    " claimed=" + flag(use.claimed.load()) + " abandoned=" + flag(use.abandoned.load()));
    }
    co_return out;
  }());
  for (const auto& line : lines) say(line);
  say("sessions " + std::to_string(lines.size()));
}

}  // namespace

// Made on first use: the usage of `net` is built while the registry fills, before this
// file's own initialisers may have run.
std::span<const LineCommand> webrtc_line_commands() {
  // The static array lives as long as the program, so the returned span stays valid.
  static const LineCommand lines[] = {
      {"webrtc-connect", "webrtc-connect TARGET|- MS [relay]", 2, 3, webrtc_connect},
      {"answer", "answer ENDPOINT", 1, 1, answer},
      {"candidate", "candidate JSON", 1, SIZE_MAX, candidate},
      {"send-pattern", "send-pattern LEN SEED", 2, 2, send_pattern},
      {"raw", "raw HEX", 1, 1, raw},
      {"next-sha", "next-sha", 0, 0, next_sha},
      {"state", "state", 0, 0, state},
      {"sessions", "sessions", 0, 0, sessions},
  };
  return lines;
}

void webrtc_connected(const TransportStream& t, std::string_view target, bool relay_only) {
  // The stream must hold a WebRtcStream, or std::get throws. One caller checks this first and the
  // other has just stored one.
  const auto& rtc = std::get<webrtc::WebRtcStream>(t.inner);
  say("endpoint " + *rtc.local_endpoint);
  say("key " + rtc.session_key);
  // What the set-up gave the stack for this target.
  const auto servers = webrtc::parse_ice_servers(qmz_common::config::get_option("ice-servers"));
  // Worked out from the arguments and the current option, not read back from the stream: an empty
  // target prints "default", and servers counts the entries parsed from "ice-servers".
  say(std::string("settings checks=") + (target.empty() ? "default" : "74") +
      " policy=" + (relay_only ? "relay" : "all") + " servers=" + std::to_string(servers.size()));
  // Started and not awaited, so the command loop goes on at once and candidate lines can appear
  // between the answers of later commands.
  webrtc::spawn_on_runtime(print_candidates(rtc.local_candidates));
}

}  // namespace vantorel_dev::net
