/*
 * Picks the transport for a target text and wraps the result as a TransportStream. The tests run
 * in order: the WebRTC prefix, then the WebSocket URL rule, then TCP for whatever is left.
 */
#include "libs/qmz_common/src/socket_client/dispatch.h"

#include "libs/qmz_common/src/socket_client/connect.h"
#include "libs/qmz_common/src/socket_client/websocket_url.h"
#include "libs/qmz_common/src/webrtc/webrtc.h"
#include "libs/qmz_common/src/websocket/ws_transport.h"

namespace qmz_common {

Task<Result<TransportStream>> connect_endpoint_text(std::string target, std::uint64_t timeout_ms) {
  if (target.starts_with("webrtc://")) {
    auto rtc = co_await connect_webrtc(target, timeout_ms);
    if (!rtc) co_return std::unexpected(rtc.error());
    co_return TransportStream(std::move(*rtc));
  }
  std::string url = websocket_url_for(target);
  if (url.starts_with("ws://") || url.starts_with("wss://")) {
    auto ws = co_await connect_websocket(std::move(url), std::nullopt, timeout_ms);
    if (!ws) co_return std::unexpected(ws.error());
    co_return TransportStream(std::move(*ws));
  }
  co_return co_await connect_direct_or_proxied(std::move(target), std::nullopt, timeout_ms);
}

Task<Result<TransportStream>> connect_endpoint(std::string_view target, std::uint64_t timeout_ms) {
  // The coroutine keeps its own copy: the caller's text may go before it resumes.
  return connect_endpoint_text(std::string(target), timeout_ms);
}

}  // namespace qmz_common
