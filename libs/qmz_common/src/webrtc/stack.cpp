/*
 * Gives each peer state a fixed word for use in messages, and makes an inert data channel for code
 * that needs a channel object before a real one exists.
 */
#include "libs/qmz_common/src/webrtc/stack.h"

namespace qmz_common::webrtc {

std::string_view peer_state_name(PeerState state) noexcept {
  switch (state) {
    case PeerState::New: return "new";
    case PeerState::Connecting: return "connecting";
    case PeerState::Connected: return "connected";
    case PeerState::Disconnected: return "disconnected";
    case PeerState::Failed: return "failed";
    case PeerState::Closed: return "closed";
    // With no default label, a compiler that checks switches can point out a state added later;
    // values outside the enumeration also reach the return below.
    case PeerState::Unspecified: break;
  }
  return "Unspecified";
}

namespace {

// Answers without any stack behind it: on_open drops its handler unrun, detach fails and close
// succeeds.
class Placeholder final : public DataChannel {
 public:
  std::string label() const override { return {}; }
  bool ordered() const override { return true; }
  std::optional<std::uint16_t> max_retransmits() const override { return std::nullopt; }
  std::optional<std::uint16_t> max_packet_life_time() const override { return std::nullopt; }
  bool is_open() const override { return false; }
  void on_open(std::function<Task<void>()>) override {}
  Result<std::shared_ptr<RawDataChannel>> detach() override { return fail("data channel is not open"); }
  Task<Result<void>> close() override { co_return Result<void>(); }
};

}  // namespace

std::shared_ptr<DataChannel> placeholder_data_channel() { return std::make_shared<Placeholder>(); }

}  // namespace qmz_common::webrtc
