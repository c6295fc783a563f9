// The in-memory WebRTC stack of the tests and the developers' driver: peer
// connections and data channels that carry messages between linked channels in
// this process, with every event scripted (open, reset, read errors, write errors,
// stalled writes, slow or failing closes, state changes, remote channels, local
// candidates). Events run as tasks on the WebRTC I/O runtime, one strand per peer
// connection; the scripting calls give a future that is ready once the handler's task
// has ended. Needs the runtime.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/strand.hpp>

#include "libs/qmz_common/src/webrtc/stack.h"
#include "libs/qmz_common/src/webrtc/stream.h"

namespace qmz_common::webrtc::memory {

struct ChannelOptions {
  std::string label = "bootstrap";
  bool ordered = true;
  std::optional<std::uint16_t> max_retransmits;
  std::optional<std::uint16_t> max_packet_life_time;
  bool detachable = true;
};

// One data-channel message as it was written: its first byte and its length.
struct Written {
  std::uint8_t first = 0;
  std::size_t size = 0;
  bool operator==(const Written&) const = default;
};

class MemoryPeer;

class MemoryDataChannel final : public DataChannel,
                                public RawDataChannel,
                                public std::enable_shared_from_this<MemoryDataChannel> {
 public:
  MemoryDataChannel(ChannelOptions options, std::weak_ptr<MemoryPeer> peer);
  ~MemoryDataChannel() override;

  std::string label() const override { return options_.label; }
  bool ordered() const override { return options_.ordered; }
  std::optional<std::uint16_t> max_retransmits() const override { return options_.max_retransmits; }
  std::optional<std::uint16_t> max_packet_life_time() const override { return options_.max_packet_life_time; }
  bool is_open() const override;
  void on_open(std::function<Task<void>()> handler) override;
  Result<std::shared_ptr<RawDataChannel>> detach() override;
  Task<Result<void>> close() override;

  Task<Result<std::size_t>> read(std::span<std::uint8_t> into) override;
  Task<Result<void>> write(std::span<const std::uint8_t> message) override;

  // Opens the channel: the on-open handler runs (the future: once it has ended).
  std::future<void> open();
  // Writes of this channel arrive as messages of `remote`.
  void link(const std::shared_ptr<MemoryDataChannel>& remote);
  void push_message(std::vector<std::uint8_t> message);
  // The channel is reset: reads give 0 bytes from here on.
  void push_reset();
  void push_read_error(std::string error);
  // Writes after the first `count` fail with `error`.
  void fail_writes_after(std::size_t count, std::string error);
  // Writes after the first `count` never complete (until cancelled or closed).
  void stall_writes_after(std::size_t count);

  std::vector<Written> written() const;
  std::size_t close_calls() const;
  bool is_closed() const;
  // Ends reads and fails writes (the peer connection's close does it too).
  void shut();

 private:
  struct State;
  ChannelOptions options_;
  std::weak_ptr<MemoryPeer> peer_;
  std::shared_ptr<State> state_;
};

struct CloseScript {
  std::chrono::milliseconds delay{0};
  std::optional<std::string> error;
  // The close reports the state "closed" to the state handler, as stacks do.
  bool report_closed = true;
};

class MemoryCandidate final : public IceCandidate {
 public:
  explicit MemoryCandidate(Result<std::string> value) : value_(std::move(value)) {}
  Result<std::string> candidate_json_value() const override { return value_; }

 private:
  Result<std::string> value_;
};

class MemoryPeer final : public PeerConnection, public std::enable_shared_from_this<MemoryPeer> {
 public:
  static std::shared_ptr<MemoryPeer> create();
  ~MemoryPeer() override;

  Task<Result<std::shared_ptr<DataChannel>>> create_data_channel(std::string label) override;
  Task<Result<SessionDescription>> create_offer() override;
  Task<Result<SessionDescription>> create_answer() override;
  Task<Result<void>> set_local_description(SessionDescription description) override;
  Task<Result<void>> set_remote_description(SessionDescription description) override;
  std::optional<SessionDescription> local_description() const override;
  std::optional<SessionDescription> remote_description() const override;
  Task<Result<void>> add_remote_candidate(std::string candidate_json) override;
  Task<Result<void>> close() override;
  void on_state_change(StateHandler handler) override;
  void on_data_channel(DataChannelHandler handler) override;
  void on_ice_candidate(CandidateHandler handler) override;

  // A channel of this connection that nobody was told about yet.
  std::shared_ptr<MemoryDataChannel> make_channel(ChannelOptions options);
  void set_close_script(CloseScript script);
  std::future<void> report_state(PeerState state);
  // Null: gathering has finished.
  std::future<void> report_candidate(std::shared_ptr<const IceCandidate> candidate);
  // The remote side opened `channel`: the data-channel handler runs.
  std::future<void> announce_channel(std::shared_ptr<MemoryDataChannel> channel);

  // The "fingerprint" attribute value of this connection's descriptions.
  const std::string& fingerprint() const { return fingerprint_; }
  std::size_t close_calls() const;
  // True once a close has finished (failed or not) within `limit`.
  bool wait_closed_for(std::chrono::milliseconds limit) const;
  // Runs `task` on this connection's strand; the future is ready once it has ended.
  std::future<void> run_event(Task<void> task);

 private:
  MemoryPeer();
  asio::strand<asio::io_context::executor_type> strand_;
  mutable std::mutex mutex_;
  mutable std::condition_variable closed_cv_;
  StateHandler state_handler_;
  DataChannelHandler channel_handler_;
  CandidateHandler candidate_handler_;
  CloseScript close_script_;
  std::vector<std::weak_ptr<MemoryDataChannel>> channels_;
  std::optional<SessionDescription> local_, remote_;
  std::size_t close_calls_ = 0;
  bool closing_ = false;
  bool closed_ = false;
  std::string fingerprint_;
};

// Makes in-memory peers for the set-up, and keeps each with the settings it got.
class MemoryFactory final : public PeerFactory {
 public:
  Result<std::shared_ptr<PeerConnection>> create_peer_connection(const PeerSettings& settings) override;
  std::vector<std::pair<std::shared_ptr<MemoryPeer>, PeerSettings>> made() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::shared_ptr<MemoryPeer>, PeerSettings>> made_;
};

// One side of a stream wired as an offerer's set-up wires it: its "bootstrap"
// channel's opening publishes Connected, the state callback, the candidate callback.
struct MemoryEnd {
  std::shared_ptr<MemoryPeer> peer;
  std::shared_ptr<MemoryDataChannel> channel;
  WebRtcStream stream;
};

MemoryEnd make_stream_end(std::uint64_t send_timeout_ms = 0);
// Two ends whose channels are linked both ways; `open` opens both channels.
std::pair<MemoryEnd, MemoryEnd> make_stream_pair(std::uint64_t send_timeout_ms = 0, bool open = true);

}  // namespace qmz_common::webrtc::memory
