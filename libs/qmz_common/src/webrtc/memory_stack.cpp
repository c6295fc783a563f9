#include "libs/qmz_common/src/webrtc/memory_stack.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "libs/qmz_common/src/helpers/async_sync.h"
#include "libs/qmz_common/src/webrtc/callbacks.h"
#include "libs/qmz_common/src/webrtc/runtime.h"

namespace qmz_common::webrtc::memory {

namespace {

struct Reset {};
struct ReadError {
  std::string text;
};
using Item = std::variant<std::vector<std::uint8_t>, Reset, ReadError>;

asio::io_context& runtime() {
  asio::io_context* io = WEBRTC_IO_RUNTIME();
  if (!io) throw std::runtime_error("the in-memory WebRTC stack needs the WebRTC I/O runtime");
  return *io;
}

// Runs `task` on `executor`; the future is ready once it has ended.
template <class Executor>
std::future<void> spawn_with_future(const Executor& executor, Task<void> task) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  asio::co_spawn(executor, std::move(task), [done](std::exception_ptr) { done->set_value(); });
  return future;
}

std::future<void> ready_future() {
  std::promise<void> p;
  p.set_value();
  return p.get_future();
}

}  // namespace

// Everything a channel's readers and writers wait on, under the list's mutex.
struct MemoryDataChannel::State : qmz_common::detail::WaitList {
  std::deque<Item> inbox;
  bool reset = false;
  bool open = false;
  bool closed = false;
  std::function<Task<void>()> on_open;
  std::weak_ptr<MemoryDataChannel> remote;
  std::vector<Written> written;
  std::size_t writes = 0;
  std::optional<std::pair<std::size_t, std::string>> fail_after;
  std::optional<std::size_t> stall_after;
  std::size_t close_calls = 0;
};

MemoryDataChannel::MemoryDataChannel(ChannelOptions options, std::weak_ptr<MemoryPeer> peer)
    : options_(std::move(options)), peer_(std::move(peer)), state_(std::make_shared<State>()) {}

MemoryDataChannel::~MemoryDataChannel() = default;

bool MemoryDataChannel::is_open() const {
  std::lock_guard lock(state_->mutex);
  return state_->open;
}

void MemoryDataChannel::on_open(std::function<Task<void>()> handler) {
  bool now = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->open) now = true;
    else state_->on_open = std::move(handler);
  }
  if (!now) return;
  if (auto peer = peer_.lock()) peer->run_event(handler());
  else spawn_on_runtime(handler());
}

std::future<void> MemoryDataChannel::open() {
  std::function<Task<void>()> handler;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->open || state_->closed) return ready_future();
    state_->open = true;
    // Run once, then let go: a handler may hold this very channel.
    handler = std::exchange(state_->on_open, nullptr);
  }
  qmz_common::detail::wake_all(*state_);
  if (!handler) return ready_future();
  if (auto peer = peer_.lock()) return peer->run_event(handler());
  return spawn_with_future(asio::make_strand(runtime()), handler());
}

Result<std::shared_ptr<RawDataChannel>> MemoryDataChannel::detach() {
  if (!options_.detachable) return fail("data channel detaching is not enabled");
  if (!is_open()) return fail("data channel is not open");
  return std::shared_ptr<RawDataChannel>(shared_from_this());
}

void MemoryDataChannel::shut() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->open = false;
    state_->on_open = nullptr;
  }
  qmz_common::detail::wake_all(*state_);
}

Task<Result<void>> MemoryDataChannel::close() {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->close_calls;
  }
  shut();
  co_return Result<void>();
}

Task<Result<std::size_t>> MemoryDataChannel::read(std::span<std::uint8_t> into) {
  std::optional<Item> item;
  co_await qmz_common::detail::wait_until(state_, [&] {
    if (!state_->inbox.empty()) {
      item = std::move(state_->inbox.front());
      state_->inbox.pop_front();
      return true;
    }
    return state_->reset || state_->closed;
  });
  if (!item || std::holds_alternative<Reset>(*item)) co_return std::size_t{0};
  if (auto* e = std::get_if<ReadError>(&*item)) co_return fail(e->text);
  const auto& message = std::get<std::vector<std::uint8_t>>(*item);
  if (message.size() <= into.size() && !message.empty()) std::memcpy(into.data(), message.data(), message.size());
  co_return message.size();
}

Task<Result<void>> MemoryDataChannel::write(std::span<const std::uint8_t> message) {
  bool stall = false;
  std::shared_ptr<MemoryDataChannel> remote;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) co_return fail(ErrorKind::BrokenPipe, "data channel closed");
    const std::size_t index = state_->writes++;
    if (state_->fail_after && index >= state_->fail_after->first)
      co_return fail(ErrorKind::BrokenPipe, state_->fail_after->second);
    stall = state_->stall_after && index >= *state_->stall_after;
    if (!stall) {
      state_->written.push_back({message.empty() ? std::uint8_t{0} : message[0], message.size()});
      remote = state_->remote.lock();
    }
  }
  if (stall) {
    co_await qmz_common::detail::wait_until(state_, [&] { return state_->closed; });
    co_return fail(ErrorKind::BrokenPipe, "data channel closed");
  }
  if (remote) remote->push_message({message.begin(), message.end()});
  co_return Result<void>();
}

void MemoryDataChannel::link(const std::shared_ptr<MemoryDataChannel>& remote) {
  std::lock_guard lock(state_->mutex);
  state_->remote = remote;
}

void MemoryDataChannel::push_message(std::vector<std::uint8_t> message) {
  {
    std::lock_guard lock(state_->mutex);
    state_->inbox.emplace_back(std::move(message));
  }
  qmz_common::detail::wake_all(*state_);
}

void MemoryDataChannel::push_reset() {
  {
    std::lock_guard lock(state_->mutex);
    state_->inbox.emplace_back(Reset{});
    state_->reset = true;
  }
  qmz_common::detail::wake_all(*state_);
}

void MemoryDataChannel::push_read_error(std::string error) {
  {
    std::lock_guard lock(state_->mutex);
    state_->inbox.emplace_back(ReadError{std::move(error)});
  }
  qmz_common::detail::wake_all(*state_);
}

void MemoryDataChannel::fail_writes_after(std::size_t count, std::string error) {
  std::lock_guard lock(state_->mutex);
  state_->fail_after.emplace(count, std::move(error));
}

void MemoryDataChannel::stall_writes_after(std::size_t count) {
  std::lock_guard lock(state_->mutex);
  state_->stall_after = count;
}

std::vector<Written> MemoryDataChannel::written() const {
  std::lock_guard lock(state_->mutex);
  return state_->written;
}

std::size_t MemoryDataChannel::close_calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->close_calls;
}

bool MemoryDataChannel::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

// ---- MemoryPeer --------------------------------------------------------------------

MemoryPeer::MemoryPeer() : strand_(asio::make_strand(runtime())) {
  static std::atomic<std::uint64_t> next{1};
  const std::uint64_t id = next.fetch_add(1);
  fingerprint_ = "sha-256 ";
  for (int i = 0; i < 32; ++i)
    fingerprint_ += fmt::format("{:02X}{}", i < 24 ? 0 : static_cast<unsigned>((id >> (8 * (31 - i))) & 0xFF),
                                i == 31 ? "" : ":");
}

MemoryPeer::~MemoryPeer() = default;

std::shared_ptr<MemoryPeer> MemoryPeer::create() { return std::shared_ptr<MemoryPeer>(new MemoryPeer()); }

std::future<void> MemoryPeer::run_event(Task<void> task) { return spawn_with_future(strand_, std::move(task)); }

std::shared_ptr<MemoryDataChannel> MemoryPeer::make_channel(ChannelOptions options) {
  auto channel = std::make_shared<MemoryDataChannel>(std::move(options), weak_from_this());
  std::lock_guard lock(mutex_);
  channels_.push_back(channel);
  return channel;
}

Task<Result<std::shared_ptr<DataChannel>>> MemoryPeer::create_data_channel(std::string label) {
  {
    std::lock_guard lock(mutex_);
    if (closing_) co_return fail("peer connection closed");
  }
  ChannelOptions options;
  options.label = std::move(label);
  co_return std::shared_ptr<DataChannel>(make_channel(std::move(options)));
}

namespace {
std::string memory_sdp(std::string_view fingerprint) {
  return fmt::format(
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=fingerprint:{}\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"
      "a=sctp-port:5000\r\n",
      fingerprint);
}
}  // namespace

Task<Result<SessionDescription>> MemoryPeer::create_offer() {
  co_return SessionDescription{SdpType::Offer, memory_sdp(fingerprint_)};
}

Task<Result<SessionDescription>> MemoryPeer::create_answer() {
  {
    std::lock_guard lock(mutex_);
    if (!remote_) co_return fail("no remote description");
  }
  co_return SessionDescription{SdpType::Answer, memory_sdp(fingerprint_)};
}

Task<Result<void>> MemoryPeer::set_local_description(SessionDescription description) {
  std::lock_guard lock(mutex_);
  local_ = std::move(description);
  co_return Result<void>();
}

Task<Result<void>> MemoryPeer::set_remote_description(SessionDescription description) {
  std::lock_guard lock(mutex_);
  remote_ = std::move(description);
  co_return Result<void>();
}

std::optional<SessionDescription> MemoryPeer::local_description() const {
  std::lock_guard lock(mutex_);
  return local_;
}

std::optional<SessionDescription> MemoryPeer::remote_description() const {
  std::lock_guard lock(mutex_);
  return remote_;
}

Task<Result<void>> MemoryPeer::add_remote_candidate(std::string) { co_return Result<void>(); }

Task<Result<void>> MemoryPeer::close() {
  CloseScript script;
  {
    std::lock_guard lock(mutex_);
    ++close_calls_;
    if (closing_) co_return Result<void>();
    closing_ = true;
    script = close_script_;
  }
  if (script.delay.count() > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, script.delay);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  std::vector<std::weak_ptr<MemoryDataChannel>> channels;
  StateHandler handler;
  {
    std::lock_guard lock(mutex_);
    channels = channels_;
    if (script.report_closed) handler = state_handler_;
  }
  for (auto& weak : channels)
    if (auto channel = weak.lock()) channel->shut();
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  closed_cv_.notify_all();
  if (handler) run_event(handler(PeerState::Closed));
  if (script.error) co_return fail(*script.error);
  co_return Result<void>();
}

void MemoryPeer::on_state_change(StateHandler handler) {
  std::lock_guard lock(mutex_);
  state_handler_ = std::move(handler);
}

void MemoryPeer::on_data_channel(DataChannelHandler handler) {
  std::lock_guard lock(mutex_);
  channel_handler_ = std::move(handler);
}

void MemoryPeer::on_ice_candidate(CandidateHandler handler) {
  CandidateHandler old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(candidate_handler_, std::move(handler));
  }
  // `old` (and what it holds) goes here, outside the lock.
}

void MemoryPeer::set_close_script(CloseScript script) {
  std::lock_guard lock(mutex_);
  close_script_ = std::move(script);
}

std::future<void> MemoryPeer::report_state(PeerState state) {
  StateHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = state_handler_;
  }
  if (!handler) return ready_future();
  return run_event(handler(state));
}

std::future<void> MemoryPeer::report_candidate(std::shared_ptr<const IceCandidate> candidate) {
  CandidateHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = candidate_handler_;
  }
  if (!handler) return ready_future();
  return run_event(handler(std::move(candidate)));
}

std::future<void> MemoryPeer::announce_channel(std::shared_ptr<MemoryDataChannel> channel) {
  DataChannelHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = channel_handler_;
    channels_.push_back(channel);
  }
  if (!handler) return ready_future();
  return run_event(handler(std::move(channel)));
}

std::size_t MemoryPeer::close_calls() const {
  std::lock_guard lock(mutex_);
  return close_calls_;
}

bool MemoryPeer::wait_closed_for(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return closed_cv_.wait_for(lock, limit, [&] { return closed_; });
}

// ---- Wired ends ----------------------------------------------------------------------

Result<std::shared_ptr<PeerConnection>> MemoryFactory::create_peer_connection(const PeerSettings& settings) {
  auto peer = MemoryPeer::create();
  std::lock_guard lock(mutex_);
  made_.emplace_back(peer, settings);
  return std::shared_ptr<PeerConnection>(peer);
}

std::vector<std::pair<std::shared_ptr<MemoryPeer>, PeerSettings>> MemoryFactory::made() const {
  std::lock_guard lock(mutex_);
  return made_;
}

MemoryEnd make_stream_end(std::uint64_t send_timeout_ms) {
  MemoryEnd end;
  end.peer = MemoryPeer::create();
  end.channel = end.peer->make_channel({});
  auto [state_tx, state_rx] = make_watch(ConnState{});
  auto slot = std::make_shared<DataChannelSlot>(std::shared_ptr<DataChannel>(end.channel));
  auto disconnected = std::make_shared<std::atomic<bool>>(false);
  auto [candidates_tx, candidates_rx] = make_text_channel(runtime().get_executor());
  end.peer->on_ice_candidate(on_local_ice_candidate(std::move(candidates_tx)));
  end.channel->on_open(on_bootstrap_open(state_tx));
  end.peer->on_state_change(
      on_peer_state_change(slot, state_tx, std::weak_ptr<PeerConnection>(end.peer), disconnected));
  StreamParts parts;
  parts.session_key = end.peer->fingerprint();
  parts.peer_connection = end.peer;
  parts.data_channel = std::move(slot);
  parts.state = std::move(state_rx);
  parts.local_candidates = std::move(candidates_rx);
  parts.local_endpoint = *encode_webrtc_endpoint({SdpType::Offer, memory_sdp(end.peer->fingerprint())}, false);
  parts.disconnected = std::move(disconnected);
  parts.send_timeout_ms = send_timeout_ms;
  end.stream = make_webrtc_stream(std::move(parts));
  return end;
}

std::pair<MemoryEnd, MemoryEnd> make_stream_pair(std::uint64_t send_timeout_ms, bool open) {
  std::pair<MemoryEnd, MemoryEnd> ends{make_stream_end(send_timeout_ms), make_stream_end(send_timeout_ms)};
  ends.first.channel->link(ends.second.channel);
  ends.second.channel->link(ends.first.channel);
  if (open) {
    ends.first.channel->open().wait();
    ends.second.channel->open().wait();
  }
  return ends;
}

}  // namespace qmz_common::webrtc::memory
