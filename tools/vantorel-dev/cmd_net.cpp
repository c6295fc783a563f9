// net: network streams from a shell. Line commands on standard input act on the
// streams opened so far (each connect adds one; later commands use the last; all
// stay open to the end). Proxy settings and options are those of the user running
// the tool (HOME, VANTOREL_DEV_SETTINGS); the log goes to standard error
// (VANTOREL_LOG). A new line command is one entry of the table below.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "libs/qmz_common/src/helpers/async.h"
#include "libs/qmz_common/src/log/log.h"
#include "libs/qmz_common/src/socket_client/connect.h"
#include "libs/qmz_common/src/socket_client/dispatch.h"
#include "libs/qmz_common/src/stream/transport_stream.h"
#include "libs/qmz_common/src/tls/tls_cache.h"
#include "src/common/api_request.h"
#include "src/common/secure_handshake.h"
#include "src/qmzs_http/http_client/http_client.h"
#include "src/entry/service_logger.h"
#include "tools/vantorel-dev/command.h"
#include "tools/vantorel-dev/hex.h"
#include "tools/vantorel-dev/net_session.h"
#include "tools/vantorel-dev/number.h"
#include "tools/vantorel-dev/rz_json.h"
#include "tools/vantorel-dev/settings_hook.h"

namespace vantorel_dev::net {

using qmz_common::Error;
using qmz_common::ErrorKind;
using qmz_common::TransportStream;

// Outside the unnamed namespace because the WebRTC commands print through it too. The text goes
// through %s, so a NUL byte inside it, for instance in a reply body, ends the output there.
void say(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

void error_line(const Error& e) { say("error: " + e.message()); }

// A null result means the error line is already printed, so callers just return. The pointer is
// borrowed from the session and must not be kept past the command, since "drop" destroys the
// stream.
TransportStream* stream_or_say(Session& s) {
  if (auto* t = s.last()) return t;
  say("error: no stream");
  return nullptr;
}

namespace {

// I/O errors of a stream carry their kind; a time-out is the runtime's error.
void io_error_line(const Error& e) {
  const char* kind = "other";
  switch (e.kind()) {
    // A time-out leaves as plain "error: TEXT" with no kind in brackets, while a WriteZero, for
    // example, prints "error (write-zero): TEXT".
    case ErrorKind::TimedOut: return error_line(e);
    case ErrorKind::InvalidData: kind = "invalid-data"; break;
    case ErrorKind::InvalidInput: kind = "invalid-input"; break;
    case ErrorKind::WriteZero: kind = "write-zero"; break;
    default: break;
  }
  say(std::string("error (") + kind + "): " + e.message());
}

// Shared end of the two connect commands. The stream is moved into the session first and then
// described from its stored place, so a failed connect adds nothing and the earlier stream stays
// the last one. The target matters only to the WebRTC lines.
void connected(Session& s, qmz_common::Result<TransportStream> stream, std::string_view target = {}) {
  if (!stream) return error_line(stream.error());
  s.streams.push_back(std::move(*stream));
  say(std::string("connected ") + s.streams.back().variant_name() +
      " local=" + qmz_common::endpoint_text(qmz_common::local_addr(s.streams.back())));
  // A WebRTC stream gets further lines after "connected". The relay flag is false because neither
  // connect command has such an option.
  if (std::holds_alternative<qmz_common::WebRtcStream>(s.streams.back().inner))
    webrtc_connected(s.streams.back(), target, false);
}

void connect_tcp(Session& s, Words w) {
  const auto timeout = parse_number<std::uint64_t>(w[1]);
  if (!timeout) return say("error: bad time-out");
  std::optional<qmz_common::TcpEndpoint> local;
  if (w.size() == 3) {
    // "last" takes the local address and port of the newest stream, so a second connection can be
    // requested from the same local end as the first. It needs a stream that is still in the
    // session.
    if (w[2] == "last") {
      if (!s.last()) return say("error: no stream");
      local = qmz_common::local_addr(*s.last());
    } else {
      local = qmz_common::parse_socket_addr(w[2]);
      if (!local) return say("error: bad local address");
    }
  }
  connected(s, qmz_common::block_on(
      s.runtime, qmz_common::connect_direct_or_proxied(std::string(w[0]), local, *timeout)));
}

// The dispatcher: WebRTC, WebSocket or TCP by the target text.
void connect_any(Session& s, Words w) {
  // In milliseconds, so 18 seconds when the command names no time-out.
  std::uint64_t timeout = 18000;
  if (w.size() == 2) {
    const auto ms = parse_number<std::uint64_t>(w[1]);
    if (!ms) return say("error: bad time-out");
    timeout = *ms;
  }
  connected(s, qmz_common::block_on(s.runtime, qmz_common::connect_endpoint(w[0], timeout)), w[0]);
}

const char* tls_type_name(std::optional<qmz_common::tls::TlsType> type) {
  if (!type) return "none";
  switch (*type) {
    case qmz_common::tls::TlsType::Plain: return "Plain";
    case qmz_common::tls::TlsType::NativeTls: return "NativeTls";
    case qmz_common::tls::TlsType::LibraryTls: return "LibraryTls";
  }
  // Reached only for a value outside the three enumerators; the switch has no default, so a
  // compiler can warn when a new one is not handled.
  return "none";
}

void tls_cache(Session&, Words w) {
  // The two caches are asked separately, and either may have no entry: "NativeTls none" means a
  // known TLS type with no stored certificate choice.
  const auto flag = qmz_common::tls::cached_accept_invalid_certs(w[0]);
  say(std::string(tls_type_name(qmz_common::tls::cached_tls_type(w[0]))) + " " +
      (!flag ? "none" : *flag ? "true" : "false"));
}

void tls_reset(Session&, Words) {
  qmz_common::tls::reset_tls_caches();
  say("reset");
}

void send(Session& s, Words w) {
  auto* t = stream_or_say(s);
  if (!t) return;
  const auto bytes = parse_hex_line(w[0]);
  // The parser reports failure through its error text, so an empty text is the sign of success.
  if (!bytes.error.empty()) return say("error: " + bytes.error);
  auto r = qmz_common::block_on(s.runtime, qmz_common::send_frame(*t, bytes.bytes));
  if (!r) return io_error_line(r.error());
  say("sent");
}

// Tells three results apart: a failure, the end of the stream (no value) and a frame. An empty
// frame is still a frame and prints "frame 0" without a trailing space.
void frame_line(const qmz_common::Result<std::optional<qmz_common::Bytes>>& r) {
  if (!r) return io_error_line(r.error());
  if (!*r) return say("end");
  const auto& f = **r;
  say("frame " + std::to_string(f.size()) + (f.empty() ? "" : " " + to_hex(f.span())));
}

void next(Session& s, Words) {
  if (auto* t = stream_or_say(s)) frame_line(qmz_common::block_on(s.runtime, qmz_common::next_message(*t)));
}

void next_timeout(Session& s, Words w) {
  // The number is checked before the stream, so a bad time-out is reported even when no stream is
  // open.
  const auto ms = parse_number<std::uint64_t>(w[0]);
  if (!ms) return say("error: bad time-out");
  if (auto* t = stream_or_say(s))
    frame_line(qmz_common::block_on(s.runtime, qmz_common::next_message_timeout(*t, *ms)));
}

void key(Session& s, Words w) {
  auto* t = stream_or_say(s);
  if (!t) return;
  const auto version = parse_number<std::uint32_t>(w[0]);
  const auto server_version = parse_number<std::uint32_t>(w[4]);
  // Only KEY has its length checked here; CPK and SPK just have to be valid hex.
  const auto k = parse_hex_line(w[1]), cpk = parse_hex_line(w[2]), spk = parse_hex_line(w[3]);
  if (!version || !server_version || !k.error.empty() || k.bytes.size() != 32 ||
      !cpk.error.empty() || !spk.error.empty())
    return say("error: bad key arguments");
  qmz_common::StreamKey key;
  // The copy writes as many bytes as it is given, so the 32-byte check above has to come first.
  std::copy(k.bytes.begin(), k.bytes.end(), key.begin());
  // The order differs from the command line: SERVER_VERSION (w[4]) comes before VERSION (w[0]).
  // Both are 32-bit numbers, so the compiler would not notice a swap.
  const qmz_common::KeyExchangeTranscript transcript{cpk.bytes, spk.bytes, *server_version, *version};
  if (auto r = qmz_common::apply_stream_key(*t, key, true, transcript); !r) return error_line(r.error());
  say("ok");
}

void secure(Session& s, Words w) {
  auto* t = stream_or_say(s);
  if (!t) return;
  // With "log" as the only second word allowed, the word count alone serves as the logging flag
  // below.
  if (w.size() == 2 && w[1] != "log") return say("error: usage: secure KEY_BASE64 [log]");
  auto r = qmz_common::block_on(
      s.runtime, libvantorel::common::secure_tcp_handshake(*t, std::string(w[0]), w.size() == 2));
  if (!r) return error_line(r.error());
  say("secured");
}

// The words from `first` to the end of the line, spaces between them included.
std::string_view rest_of_line(Words w, std::size_t first = 0) {
  // Works by pointer distance, so the words must all be views into one line buffer, as split_words
  // makes them. For "http-post URL a  b" and first = 1 the result is "a  b" with both spaces kept;
  // blanks after the last word are left out. Too few words give an empty view.
  if (w.size() <= first) return {};
  return std::string_view(w[first].data(), w.back().data() + w.back().size() - w[first].data());
}

// The JSON is the rest of the line, spaces included.
void send_envelope(Session& s, Words w) {
  auto* t = stream_or_say(s);
  if (!t) return;
  const std::string_view json = rest_of_line(w);
  // The text is parsed before anything is sent, so bad JSON leaves the stream untouched.
  auto envelope = envelope_from_json(json);
  if (!envelope) return error_line(envelope.error());
  auto r = qmz_common::block_on(s.runtime, qmz_common::send_message(*t, *envelope));
  if (!r) return io_error_line(r.error());
  say("sent");
}

void next_envelope(Session& s, Words w) {
  auto* t = stream_or_say(s);
  if (!t) return;
  std::optional<std::uint64_t> ms;
  // The assignment inside the condition is intended: ms stays empty when no word is given, which
  // selects the read without a time-out below, and an unreadable number stops here.
  if (!w.empty() && !(ms = parse_number<std::uint64_t>(w[0]))) return say("error: bad time-out");
  auto r = qmz_common::block_on(s.runtime, ms ? qmz_common::next_message_timeout(*t, *ms)
                                              : qmz_common::next_message(*t));
  if (!r) return error_line(r.error());
  if (!*r) return say("end");
  // The frame has been taken off the stream by now. If it does not parse, the error is printed and
  // the next command reads the frame after it.
  auto envelope = qmz_common::rendezvous::parse_rendezvous_message((**r).span());
  if (!envelope) return error_line(envelope.error());
  say(envelope_to_json(*envelope));
}

void header(Session& s, Words w) {
  // Kept in the session and passed to each later http-post and api-post. "header" with no text
  // sets it back to empty.
  s.header = rest_of_line(w);
  say("ok");
}

// The direct API POST: the TLS fall-backs of the host's cached choice.
void http_post(Session& s, Words w) {
  auto reply = qmz_common::block_on(
      s.runtime, libvantorel::common::send_http_request(std::string(w[0]), std::string(rest_of_line(w, 1)), s.header));
  if (!reply) return error_line(reply.error());
  // The body is printed as received, so one with line breaks makes the answer longer than one
  // line.
  say("status " + std::to_string(reply->status) + " " + reply->body);
}

// Builds a new client for every command and uses neither the session's runtime nor its header.
// Failures print the detailed error text, and the body of a reply is not shown.
void http_strict(Session&, Words w) {
  auto client = libvantorel::qmzs_http::create_strict_https_client(w[0]);
  if (!client) return error_line(client.error());
  libvantorel::qmzs_http::HttpRequest request;
  request.url = std::string(w[0]);
  auto outcome = client->send(request);
  if (!outcome) return say("error: " + outcome.error().detailed());
  say("status " + std::to_string(outcome->status));
}

// An API request with its fall-back through the rendezvous server.
void api_post(Session& s, Words w) {
  auto reply = qmz_common::block_on(
      s.runtime, libvantorel::common::post_api_request(std::string(w[0]), std::string(rest_of_line(w, 1)), s.header));
  // Success yields only a body, so there is no status to print, unlike http-post.
  if (!reply) return error_line(reply.error());
  say("body " + *reply);
}

void drop(Session& s, Words) {
  // pop_back on an empty container is undefined, hence the check. Afterwards the stream opened
  // before the dropped one is the last again.
  if (!stream_or_say(s)) return;
  s.streams.pop_back();
}

void sleep_ms(Session& s, Words w) {
  const auto ms = parse_number<std::uint32_t>(w[0]);
  if (!ms) return say("error: bad time");
  // The milliseconds become fractional seconds, 1500 giving 1.5. The next input line is not read
  // until the wait is over.
  qmz_common::block_on(s.runtime, qmz_common::sleep_secs(static_cast<float>(*ms) / 1000.0f));
}

// The two numbers are the least and the greatest count of words after the command name. They are
// checked before a handler runs, which is why handlers index w without checks of their own: "key"
// may read w[4] because it demands 5. SIZE_MAX marks commands that take the rest of the line.
const LineCommand kLineCommands[] = {
    {"connect-tcp", "connect-tcp TARGET TIMEOUT_MS [LOCAL|last]", 2, 3, connect_tcp},
    {"connect", "connect TARGET [TIMEOUT_MS]", 1, 2, connect_any},
    {"send", "send HEX", 1, 1, send},
    {"next", "next", 0, 0, next},
    {"next-timeout", "next-timeout MS", 1, 1, next_timeout},
    {"key", "key VERSION KEY CPK SPK SERVER_VERSION", 5, 5, key},
    {"secure", "secure KEY_BASE64 [log]", 1, 2, secure},
    {"send-envelope", "send-envelope JSON", 1, SIZE_MAX, send_envelope},
    {"next-envelope", "next-envelope [MS]", 0, 1, next_envelope},
    {"drop", "drop", 0, 0, drop},
    {"sleep", "sleep MS", 1, 1, sleep_ms},
    {"tls-cache", "tls-cache URL", 1, 1, tls_cache},
    {"tls-reset", "tls-reset", 0, 0, tls_reset},
    {"header", "header [TEXT]", 0, SIZE_MAX, header},
    {"http-post", "http-post URL BODY", 2, SIZE_MAX, http_post},
    {"http-strict", "http-strict URL", 1, 1, http_strict},
    {"api-post", "api-post URL BODY", 2, SIZE_MAX, api_post},
};

// The words are views into the given line, which must outlive them. A carriage return counts as a
// blank, so lines ending in CR LF work too.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    // Blanks at the end of the line leave i equal to start; without this test they would add an
    // empty word.
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Called while net_cmd is initialised, so kLineCommands has to stay above that definition in this
// file.
std::string usage_text() {
  std::string u = "net < line commands:";
  for (const auto& c : kLineCommands) u += "\n      " + std::string(c.usage);
  for (const auto& c : webrtc_line_commands()) u += "\n      " + std::string(c.usage);
  return u;
}

int net(Args args) {
  if (!args.empty()) return usage_error(usage_text());
  if (!apply_settings_hook()) return 2;
  Session session;
  std::string line;
  while (std::getline(std::cin, line)) {
    // The views point into `line`, which the next getline overwrites, so a handler must not keep a
    // word beyond its own call.
    const auto words = split_words(line);
    if (words.empty()) continue;
    const LineCommand* found = nullptr;
    // Neither loop stops at a match, so the last one wins, and a WebRTC command would replace one
    // of the same name in the first table.
    for (const auto& c : kLineCommands)
      if (c.name == words[0]) found = &c;
    for (const auto& c : webrtc_line_commands())
      if (c.name == words[0]) found = &c;
    // Dropping the first word relies on the blank-line check above, as a subspan from 1 of an
    // empty span is undefined.
    const Words rest = Words(words).subspan(1);
    if (!found) {
      say("error: unknown command " + std::string(words[0]));
    } else if (rest.size() < found->min_args || rest.size() > found->max_args) {
      // Unknown commands and wrong word counts only print a line. The loop goes on to the end of
      // the input and the exit status is still 0.
      say("error: usage: " + std::string(found->usage));
    } else {
      found->run(session, rest);
    }
  }
  return 0;
}

const Register net_cmd{"net", usage_text(), net, {.log_levels = libvantorel::kDefaultLogSpec}};

}  // namespace

}  // namespace vantorel_dev::net
