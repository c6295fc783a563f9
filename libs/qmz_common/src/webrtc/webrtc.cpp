#include "libs/qmz_common/src/webrtc/webrtc.h"

#include <exception>
#include <optional>

#include <boost/asio/strand.hpp>

#include "libs/qmz_common/src/helpers/async_sync.h"
#include "libs/qmz_common/src/webrtc/runtime.h"
#include "libs/qmz_common/src/webrtc/sessions.h"
#include "libs/qmz_common/src/webrtc/setup.h"

namespace qmz_common::webrtc {

namespace {

// Where the set-up task leaves its result; whoever holds it last drops an unclaimed
// hand-off.
struct SetupMailbox : qmz_common::detail::WaitList {
  std::optional<Result<WebRtcHandoff>> result;
};

void deliver(SetupMailbox& box, Result<WebRtcHandoff> result) {
  {
    std::lock_guard lock(box.mutex);
    // The first result stays: an exception that arrives after run_setup has delivered does not
    // replace the hand-off.
    if (!box.result) box.result.emplace(std::move(result));
  }
  qmz_common::detail::wake_all(box);
}

Task<void> run_setup(std::shared_ptr<SetupMailbox> box, PeerFactory* factory, std::string target,
                     std::uint64_t timeout_ms, bool relay_only) {
  deliver(*box, co_await webrtc_session_setup(*factory, std::move(target), timeout_ms, relay_only));
}

}  // namespace

Task<Result<WebRtcStream>> connect_webrtc(std::string_view target, std::uint64_t timeout_ms, bool relay_only) {
  return connect_webrtc_text(std::string(target), timeout_ms, relay_only);
}

Task<Result<WebRtcStream>> connect_webrtc_text(std::string target, std::uint64_t timeout_ms, bool relay_only) {
  asio::io_context* runtime = WEBRTC_IO_RUNTIME();
  PeerFactory* factory = webrtc_peer_factory();
  if (!runtime || !factory) co_return fail("WebRTC I/O runtime unavailable");
  auto mailbox = std::make_shared<SetupMailbox>();
  // Not bound to the caller: the set-up runs to its end whatever the caller does.
  // Named, not a temporary: g++ 12 destroys some temporaries of a coroutine twice.
  const auto strand = asio::make_strand(*runtime);
  asio::co_spawn(strand, run_setup(mailbox, factory, std::move(target), timeout_ms, relay_only),
                 [mailbox](std::exception_ptr thrown) {
                   if (thrown)
                     deliver(*mailbox, fail(fmt::format("WebRTC setup task failed: {}",
                                                        qmz_common::detail::exception_text(thrown))));
                 });
  co_await qmz_common::detail::wait_until(mailbox, [&] { return mailbox->result.has_value(); });
  Result<WebRtcHandoff> result = [&] {
    std::lock_guard lock(mailbox->mutex);
    // Leaves the mailbox empty, so the hand-off has one owner even while the task's completion
    // handler still holds the mailbox.
    return std::move(*std::exchange(mailbox->result, std::nullopt));
  }();
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return claim_handoff(*result);
}

}  // namespace qmz_common::webrtc
