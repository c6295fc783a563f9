// The line-command session of `vantorel-dev net`, shared by the files that add line
// commands to it (cmd_net.cpp holds the table; cmd_net_webrtc.cpp the WebRTC lines).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/qmz_common/src/error/error.h"
#include "libs/qmz_common/src/helpers/async.h"
#include "libs/qmz_common/src/stream/transport_stream.h"

namespace vantorel_dev::net {

struct Session {
  qmz_common::asio::io_context runtime;
  std::vector<qmz_common::TransportStream> streams;
  std::string header;  // the extra header of later posts

  qmz_common::TransportStream* last() { return streams.empty() ? nullptr : &streams.back(); }
};

using Words = std::span<const std::string_view>;

struct LineCommand {
  std::string_view name;
  std::string_view usage;
  std::size_t min_args;
  std::size_t max_args;
  void (*run)(Session&, Words);
};

// One line on standard output, flushed (whole lines, from any thread).
void say(const std::string& text);
void error_line(const qmz_common::Error& e);
// The last stream, or "error: no stream" and null.
qmz_common::TransportStream* stream_or_say(Session& s);

// The WebRTC line commands (cmd_net_webrtc.cpp).
std::span<const LineCommand> webrtc_line_commands();
// After "connected WebRtc ...": the stream's endpoint, key and settings lines, then
// its local candidates as they come.
void webrtc_connected(const qmz_common::TransportStream& stream, std::string_view target, bool relay_only);

}  // namespace vantorel_dev::net
