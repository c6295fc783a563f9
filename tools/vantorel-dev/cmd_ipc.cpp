// serve / ipc-call: the IPC server and a raw-frame client from a shell.
#include <cstdio>
#include <iostream>
#include <string>

#include "libs/qmz_common/src/config/paths.h"
#include "libs/qmz_common/src/helpers/async.h"
#include "libs/qmz_common/src/ipc_stream/ipc_stream.h"
#include "libs/qmz_common/src/log/log.h"
#include "src/entry/service_logger.h"
#include "src/ipc/server.h"
#include "tools/vantorel-dev/command.h"
#include "tools/vantorel-dev/hex.h"

namespace vantorel_dev {

namespace {

using qmz_common::ErrorKind;
using qmz_common::Task;

// Limits the connect and, counted anew for each line, the wait for a reply.
constexpr std::uint64_t kWaitMs = 1000;

// Blocks while the server runs. Any return is taken as an error, so there is no path to status 0.
int serve(Args args) {
  if (args.size() != 1) return usage_error("serve POSTFIX");
  auto r = libvantorel::ipc::run_ipc_server(args[0]);
  std::fprintf(stderr, "error: %s\n", r.error().message().c_str());
  return 1;
}

// Sends each input line as one frame and prints one answer for it. The postfix is taken by value
// because a coroutine keeps its own copy of such parameters across suspensions; a view could
// outlive its text.
Task<int> call(std::string postfix, bool hex) {
  auto stream =
      co_await qmz_common::poll_timeout_ipc_connect(qmz_common::config::ipc_path(postfix), kWaitMs);
  if (!stream) {
    std::fprintf(stderr, "error: %s\n", stream.error().message().c_str());
    co_return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    // By default the payload is the line's own bytes, without the newline that getline removed.
    std::vector<std::uint8_t> payload(line.begin(), line.end());
    if (hex) {
      HexBytes parsed = parse_hex_line(line);
      if (!parsed.error.empty()) {
        std::fprintf(stderr, "error: %s\n", parsed.error.c_str());
        // Bad hex ends the run with status 1; lines before it have already been sent.
        co_return 1;
      }
      payload = std::move(parsed.bytes);
    }
    if (auto sent = co_await stream->send_frame(payload); !sent) {
      std::fprintf(stderr, "send: %s\n", sent.error().message().c_str());
      // A connection that closes, here or while receiving, is a result to show and not a failure
      // of the tool: "(closed)" with status 0, and the remaining lines are not sent.
      std::puts("(closed)");
      co_return 0;
    }
    auto reply = co_await stream->next_frame_until(qmz_common::deadline_after_ms(kWaitMs));
    // A timeout is no end: the same connection is kept and the next line is sent.
    if (!reply && reply.error().kind() == ErrorKind::TimedOut) {
      std::puts("(no reply)");
    } else if (!reply) {
      std::fprintf(stderr, "receive: %s\n", reply.error().message().c_str());
      std::puts("(closed)");
      co_return 0;
    } else {
      // Written by length, since a reply may contain zero bytes that would cut a %s short.
      std::fwrite(reply->data(), 1, reply->size(), stdout);
      std::fputc('\n', stdout);
    }
    std::fflush(stdout);
  }
  co_return 0;
}

int ipc_call(Args args) {
  constexpr std::string_view usage = "ipc-call POSTFIX [--hex] < lines";
  // The size tests come first so that args[1] is read only when it exists. Past this check, two
  // arguments can only mean --hex, which is why the call below tests just the count.
  if (args.empty() || args.size() > 2 || (args.size() == 2 && args[1] != "--hex"))
    return usage_error(usage);
  return qmz_common::block_on(call(std::string(args[0]), args.size() == 2));
}

const Register serve_cmd{"serve", "serve POSTFIX", serve, {.log_levels = libvantorel::kDefaultLogSpec}};
const Register ipc_call_cmd{"ipc-call", "ipc-call POSTFIX [--hex] < lines", ipc_call};

}  // namespace

}  // namespace vantorel_dev
