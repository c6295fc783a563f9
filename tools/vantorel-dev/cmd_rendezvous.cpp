// rz-encode / rz-decode: rendezvous envelopes between their bytes and their JSON form
// (tools/vantorel-dev/rz_json.h).
#include <cstdio>
#include <iostream>
#include <string>

#include "libs/qmz_common/src/rendezvous/message.h"
#include "tools/vantorel-dev/command.h"
#include "tools/vantorel-dev/hex.h"
#include "tools/vantorel-dev/rz_json.h"

namespace vantorel_dev {

namespace {

namespace rz = qmz_common::rendezvous;
using qmz_common::Result;

// Converts rendezvous envelopes between JSON and hexadecimal bytes, one line of standard input at
// a time. encode_line goes from JSON to envelope to bytes to hex and decode_line takes the path
// backwards; either stops at the first failing step and hands its error up. each_line reads and
// prints for both commands, with the converter passed as a function pointer, and a bad line does
// not end the loop.
Result<std::string> encode_line(std::string_view line) {
  auto envelope = envelope_from_json(line);
  if (!envelope) return std::unexpected(envelope.error());
  auto bytes = rz::serialize_rendezvous_message(*envelope);
  if (!bytes) return std::unexpected(bytes.error());
  return to_hex(*bytes);
}

Result<std::string> decode_line(std::string_view line) {
  HexBytes parsed = parse_hex_line(line);
  // The hex parser reports failure as a non-empty text, not a Result, so it is wrapped to match
  // the other steps.
  if (!parsed.error.empty()) return qmz_common::fail(parsed.error);
  auto envelope = rz::parse_rendezvous_message(parsed.bytes);
  if (!envelope) return std::unexpected(envelope.error());
  return envelope_to_json(*envelope);
}

// One answer line per input line; the exit status is 1 when any line failed.
int each_line(Args args, std::string_view usage, Result<std::string> (*convert)(std::string_view)) {
  if (!args.empty()) return usage_error(usage);
  int status = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    // getline removes only the line feed; without this, the carriage return of a CRLF line would
    // reach the converter.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto answer = convert(line);
    if (answer) {
      std::printf("%s\n", answer->c_str());
    } else {
      std::printf("error: %s\n", answer.error().message().c_str());
      status = 1;
    }
  }
  std::fflush(stdout);
  return status;
}

int rz_encode(Args args) { return each_line(args, "rz-encode < json-lines", encode_line); }
int rz_decode(Args args) { return each_line(args, "rz-decode < hex-lines", decode_line); }

const Register encode_cmd{"rz-encode", "rz-encode < json-lines", rz_encode};
const Register decode_cmd{"rz-decode", "rz-decode < hex-lines", rz_decode};

}  // namespace

}  // namespace vantorel_dev
