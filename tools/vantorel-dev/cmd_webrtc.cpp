// webrtc ...: the WebRTC transport from a shell, on the in-memory stack.
//   endpoint-encode TYPE [relay-only] < sdp     endpoint-decode TEXT
//   ice-servers TEXT                            fingerprint < sdp
//   fragments LEN SEED                          reassemble [--max-frame N] < hex-lines
//   runtime [--fail TEXT]
#include <charconv>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "libs/port/thread/thread.h"
#include "libs/qmz_common/src/log/log.h"
#include "libs/qmz_common/src/webrtc/endpoint.h"
#include "libs/qmz_common/src/webrtc/ice_servers.h"
#include "libs/qmz_common/src/webrtc/memory_stack.h"
#include "libs/qmz_common/src/webrtc/runtime.h"
#include "libs/qmz_common/src/webrtc/runtime_seams.h"
#include "libs/qmz_common/src/webrtc/sdp.h"
#include "libs/qmz_common/src/webrtc/stream.h"
#include "libs/qmz_common/src/webrtc/webrtc.h"
#include "src/entry/service_logger.h"
#include "tools/vantorel-dev/command.h"
#include "tools/vantorel-dev/hex.h"

namespace vantorel_dev {

namespace {

namespace webrtc = qmz_common::webrtc;
using qmz_common::Bytes;
using qmz_common::ErrorKind;

constexpr std::string_view kUsage =
    "webrtc endpoint-encode TYPE [relay-only] < sdp | endpoint-decode TEXT | ice-servers TEXT | "
    "fingerprint < sdp | fragments LEN SEED | reassemble [--max-frame N] < hex-lines | runtime [--fail TEXT]";

// Stream-buffer iterators skip no whitespace, so line endings, including the last one, reach the
// SDP code as they were typed.
std::string read_stdin() {
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

// The end check refuses trailing text: "12x" parses as 12 but stops early and fails. Values too
// large for N fail through ec, as does "-1" for an unsigned N. A failed call may still have
// changed out, so callers must not use it then.
template <class N>
bool parse_number(std::string_view text, N& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Size and digest stand for the content, so two long messages can be compared by one short line.
void print_message(const Bytes& message) {
  std::printf("message %zu %s\n", message.size(), sha256_hex(message.span()).c_str());
}

int endpoint_encode(Args args) {
  if (args.empty() || args.size() > 2 || (args.size() == 2 && args[1] != "relay-only")) return usage_error(kUsage);
  webrtc::SdpType type{};
  bool known = false;
  // Finds the type by comparing the argument with the name sdp_type_name gives each value, so the
  // accepted spellings stay the library's own. A type missing from this list cannot be chosen from
  // the shell.
  for (auto t : {webrtc::SdpType::Unspecified, webrtc::SdpType::Offer, webrtc::SdpType::Pranswer,
                 webrtc::SdpType::Answer, webrtc::SdpType::Rollback})
    if (webrtc::sdp_type_name(t) == args[0]) type = t, known = true;
  if (!known) return usage_error(kUsage);
  // Standard input is read only once the arguments are accepted, so a usage mistake does not wait
  // for input.
  auto endpoint = webrtc::encode_webrtc_endpoint({type, read_stdin()}, args.size() == 2);
  if (!endpoint) {
    std::printf("error: %s\n", endpoint.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", endpoint->c_str());
  return 0;
}

// Shared ending of the subcommands that yield one text. The error goes to standard output like the
// answer, and only the status, 1 or 0, separates them. fwrite goes by length, so a zero byte
// inside the text does not cut it short as "%s" would.
int answer(const qmz_common::Result<std::string>& r) {
  if (!r) {
    std::printf("error: %s\n", r.error().message().c_str());
    return 1;
  }
  std::fwrite(r->data(), 1, r->size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}

// Sends one patterned message over a connected pair of in-memory streams, lists what the sender
// wrote to its channel, then reads the message back at the other end. A matching size and digest
// show that splitting and joining kept the bytes.
int fragments(Args args) {
  std::size_t len = 0;
  unsigned seed = 0;
  if (args.size() != 2 || !parse_number(args[0], len) || !parse_number(args[1], seed)) return usage_error(kUsage);
  // Checked before pattern_bytes allocates, so an oversized LEN costs no memory.
  if (len > webrtc::MAX_MESSAGE_LEN) {
    std::printf("error: Overflow\n");
    return 1;
  }
  std::vector<std::uint8_t> bytes = pattern_bytes(len, seed);
  auto [a, b] = webrtc::memory::make_stream_pair();
  auto sent = qmz_common::block_on(webrtc::webrtc_send(a.stream, Bytes::copy_from(bytes)));
  bytes = {};
  // Listed before the send result is looked at, so a failed send still shows the fragments written
  // up to then.
  for (const auto& w : a.channel->written()) std::printf("fragment %u %zu\n", w.first, w.size);
  if (!sent) {
    std::printf("error: %s\n", sent.error().message().c_str());
    return 1;
  }
  auto got = qmz_common::block_on(webrtc::webrtc_next(b.stream));
  // Two outcomes hold no message: an error, and a successful read of nothing, which means the
  // stream ended.
  if (!got || !*got) {
    std::printf("error: %s\n", got ? "the stream ended" : got.error().message().c_str());
    return 1;
  }
  print_message(**got);
  return 0;
}

// Plays the remote side by pushing raw channel messages, one for each hex line, and prints what
// webrtc_next makes of them.
int reassemble(Args args) {
  std::optional<std::size_t> max_frame;
  if (args.size() == 2 && args[0] == "--max-frame") {
    std::size_t n = 0;
    if (!parse_number(args[1], n)) return usage_error(kUsage);
    max_frame = n;
  } else if (!args.empty()) {
    return usage_error(kUsage);
  }
  auto end = webrtc::memory::make_stream_end();
  end.channel->open().wait();
  // The limit has to be in place before the first webrtc_next below, or frames would be judged by
  // the stream's own setting.
  if (max_frame) end.stream.max_frame_size->store(*max_frame);
  // All input is queued before any of it is read, so a bad line ends the command with status 1
  // before a message is printed; read_hex_lines has already reported the line.
  if (!read_hex_lines(std::cin, [&](std::vector<std::uint8_t>& bytes) {
        end.channel->push_message(std::move(bytes));
        return true;
      }))
    return 1;
  end.channel->push_reset();  // the input's end is the channel's
  for (;;) {
    auto got = qmz_common::block_on(webrtc::webrtc_next(end.stream));
    if (!got) {
      std::printf("error (%s): %s\n", got.error().kind() == ErrorKind::InvalidData ? "invalid-data" : "other",
                  got.error().message().c_str());
      break;
    }
    if (!*got) {
      std::printf("end\n");
      break;
    }
    print_message(**got);
  }
  // The wait is bounded: without a close within ten seconds the "closed" line is left out and the
  // command goes on. Status stays 0 even after a stream error, so the result is in the printed
  // lines.
  if (end.peer->wait_closed_for(std::chrono::seconds(10))) std::printf("closed\n");
  std::printf("bytes_received %llu\n", static_cast<unsigned long long>(end.stream.bytes_received->load()));
  return 0;
}

int runtime(Args args) {
  // The failure has to be arranged before the loop first asks for the runtime, since it applies to
  // the first build.
  if (args.size() == 2 && args[0] == "--fail") webrtc::fail_first_runtime_build(std::string(args[1]));
  else if (!args.empty()) return usage_error(kUsage);
  // Two rounds show whether the second request for the runtime gives the same result as the first,
  // and whether the number of its threads changes.
  for (int i = 0; i < 2; ++i) {
    if (!webrtc::WEBRTC_IO_RUNTIME()) {
      std::printf("runtime none\n");
      // Without a runtime, a connection attempt shows the error its callers would receive.
      auto connect = qmz_common::block_on(webrtc::connect_webrtc("", 1000));
      std::printf("error: %s\n", connect ? "connected" : connect.error().message().c_str());
      continue;
    }
    std::size_t n = 0;
    // Each comparison adds 0 or 1, so n counts the threads bearing the runtime's name.
    for (const auto& name : port::thread_names()) n += name == webrtc::kRuntimeThreadName;
    std::printf("runtime threads=%zu\n", n);
  }
  return 0;
}

// Subcommands with a fixed argument count are matched together with that count, so a wrong count
// falls through to the usage error at the end; the others check their own arguments.
int run_webrtc(Args args) {
  if (args.empty()) return usage_error(kUsage);
  const std::string_view sub = args[0];
  const Args rest = args.subspan(1);
  if (sub == "endpoint-encode") return endpoint_encode(rest);
  if (sub == "endpoint-decode" && rest.size() == 1) return answer(webrtc::decode_webrtc_endpoint(rest[0]));
  if (sub == "fingerprint" && rest.empty()) return answer(webrtc::sdp_fingerprint(read_stdin()));
  if (sub == "ice-servers" && rest.size() == 1) {
    for (const auto& server : webrtc::parse_ice_servers(rest[0]))
      std::printf("%s\n", webrtc::ice_server_json(server).c_str());
    return 0;
  }
  if (sub == "fragments") return fragments(rest);
  if (sub == "reassemble") return reassemble(rest);
  if (sub == "runtime") return runtime(rest);
  return usage_error(kUsage);
}

const Register reg{"webrtc", kUsage, run_webrtc, {.log_levels = libvantorel::kDefaultLogSpec}};

}  // namespace

}  // namespace vantorel_dev
