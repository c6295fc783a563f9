// libFuzzer target of the WebRTC readers: any bytes must give a result or one of
// the readers' own errors, never a crash or a leak. Each input goes through the endpoint
// decoder (an endpoint that decodes is re-encoded and decoded again), the ICE server
// parser, the SDP reader and, cut into data-channel messages, the reassembly.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "libs/qmz_common/src/helpers/async.h"
#include "libs/qmz_common/src/webrtc/endpoint.h"
#include "libs/qmz_common/src/webrtc/ice_servers.h"
#include "libs/qmz_common/src/webrtc/memory_stack.h"
#include "libs/qmz_common/src/webrtc/sdp.h"
#include "libs/qmz_common/src/webrtc/stream.h"

namespace {

using namespace qmz_common::webrtc;

void check(bool ok) {
  if (!ok) std::abort();
}

void endpoint(std::string_view text) {
  (void)decode_webrtc_endpoint(text);
  auto json = decode_webrtc_endpoint(std::string(kEndpointPrefix) + std::string(text));
  (void)json;
  const SessionDescription d{SdpType::Offer, std::string(text)};
  auto encoded = encode_webrtc_endpoint(d, text.size() % 2 == 0);
  check(encoded.has_value());
  auto back = decode_webrtc_endpoint(*encoded);
  check(back.has_value() || back.error().message() == "Failed to convert decoded bytes to UTF-8");
}

void ice(std::string_view text) {
  const auto servers = parse_ice_servers(text);
  check(!servers.empty());
  for (const auto& s : servers) check(!s.urls.empty());
}

void sdp(std::string_view text) {
  auto fp = sdp_fingerprint(text);
  check(fp.has_value() || !fp.error().message().empty());
}

// Messages: a length byte, then that many bytes; the first byte sets the frame limit.
void reassembly(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  auto end = memory::make_stream_end();
  end.channel->open().wait();
  end.stream.max_frame_size->store(1 + data[0] * 4u);
  std::size_t total = 0;
  for (std::size_t i = 1; i < size;) {
    const std::size_t n = std::min<std::size_t>(data[i], size - i - 1);
    end.channel->push_message(std::vector<std::uint8_t>(data + i + 1, data + i + 1 + n));
    total += n;
    i += 1 + n;
  }
  end.channel->push_reset();
  for (;;) {
    auto got = qmz_common::block_on(webrtc_next(end.stream));
    if (!got || !*got) break;
    check((*got)->size() <= end.stream.max_frame_size->load());
  }
  check(end.stream.bytes_received->load() <= total);
  check(end.peer->wait_closed_for(std::chrono::seconds(10)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  endpoint(text);
  ice(text);
  sdp(text);
  reassembly(bytes, size);
  return 0;
}
