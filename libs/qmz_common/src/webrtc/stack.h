// What the WebRTC transport needs of a WebRTC stack, with no stack type in sight: a
// stack adapter implements these, and so does the in-memory stack of the tests and
// the developers' driver.
//
// Events (state changes, remote data channels, local candidates, on-open) are tasks
// the stack runs on the WebRTC I/O runtime, one strand per connection. Registering a
// handler replaces, and so destroys, the one before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/qmz_common/src/error/error.h"
#include "libs/qmz_common/src/helpers/async.h"
#include "libs/qmz_common/src/webrtc/endpoint.h"
#include "libs/qmz_common/src/webrtc/ice_servers.h"

namespace qmz_common::webrtc {

enum class PeerState { Unspecified, New, Connecting, Connected, Disconnected, Failed, Closed };
// "Unspecified", "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string_view peer_state_name(PeerState state) noexcept;

// The raw message side of an open data channel (what detaching gives).
class RawDataChannel {
 public:
  virtual ~RawDataChannel() = default;
  // Reads one whole binary message into `into` and gives its length; 0 when the
  // channel was closed or reset (or the message was empty). A message longer than
  // `into` is consumed and its full length given, with nothing promised about `into`.
  virtual Task<Result<std::size_t>> read(std::span<std::uint8_t> into) = 0;
  // Writes one binary message.
  virtual Task<Result<void>> write(std::span<const std::uint8_t> message) = 0;
};

class DataChannel {
 public:
  virtual ~DataChannel() = default;
  virtual std::string label() const = 0;
  virtual bool ordered() const = 0;
  virtual std::optional<std::uint16_t> max_retransmits() const = 0;
  virtual std::optional<std::uint16_t> max_packet_life_time() const = 0;
  virtual bool is_open() const = 0;
  // Runs `handler` when the channel opens, at once when it is open already.
  virtual void on_open(std::function<Task<void>()> handler) = 0;
  // The raw side; refused when detaching is not enabled or the channel is not open.
  virtual Result<std::shared_ptr<RawDataChannel>> detach() = 0;
  virtual Task<Result<void>> close() = 0;
};

// A local ICE candidate as the stack hands it over.
class IceCandidate {
 public:
  virtual ~IceCandidate() = default;
  // The "candidate" value of the candidate's JSON form ("candidate:1 1 udp ...").
  virtual Result<std::string> candidate_json_value() const = 0;
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  using StateHandler = std::function<Task<void>(PeerState)>;
  using DataChannelHandler = std::function<Task<void>(std::shared_ptr<DataChannel>)>;
  // Null: gathering has finished.
  using CandidateHandler = std::function<Task<void>(std::shared_ptr<const IceCandidate>)>;

  virtual Task<Result<std::shared_ptr<DataChannel>>> create_data_channel(std::string label) = 0;
  virtual Task<Result<SessionDescription>> create_offer() = 0;
  virtual Task<Result<SessionDescription>> create_answer() = 0;
  virtual Task<Result<void>> set_local_description(SessionDescription description) = 0;
  virtual Task<Result<void>> set_remote_description(SessionDescription description) = 0;
  virtual std::optional<SessionDescription> local_description() const = 0;
  virtual std::optional<SessionDescription> remote_description() const = 0;
  // The candidate attribute ("candidate:1 1 udp ..."). Held back until both
  // descriptions are set; a candidate the stack cannot read fails.
  virtual Task<Result<void>> add_remote_candidate(std::string candidate) = 0;
  // Closes the connection and waits until it is closed; a second close does nothing.
  virtual Task<Result<void>> close() = 0;

  virtual void on_state_change(StateHandler handler) = 0;
  virtual void on_data_channel(DataChannelHandler handler) = 0;
  virtual void on_ice_candidate(CandidateHandler handler) = 0;
};

// What a new peer connection is given.
struct PeerSettings {
  std::vector<IceServer> ice_servers;
  bool relay_only = false;  // ICE with relayed candidates only
  // The ICE agent's checks on one candidate pair before it gives the pair up: raised
  // to 74 for a connect to a "webrtc://" target; the stack's default otherwise.
  bool many_binding_checks = false;
};
inline constexpr int kManyBindingChecks = 74;

// Makes peer connections: data channels only, no codecs, a certificate of its own
// for every connection, every candidate address passed through accept_candidate_ip.
class PeerFactory {
 public:
  virtual ~PeerFactory() = default;
  virtual Result<std::shared_ptr<PeerConnection>> create_peer_connection(const PeerSettings& settings) = 0;
};

// The answerer's data channel until the offerer's arrives: attached to nothing,
// never open.
std::shared_ptr<DataChannel> placeholder_data_channel();

}  // namespace qmz_common::webrtc
