#include "libs/qmz_common/src/webrtc/tgowt/tgowt.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <future>
#include <thread>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/strand.hpp>

#include "api/call/call_factory_interface.h"
#include "api/data_channel_interface.h"
#include "api/jsep.h"
#include "api/peer_connection_interface.h"
#include "api/rtc_event_log/rtc_event_log_factory.h"
#include "api/set_local_description_observer_interface.h"
#include "api/set_remote_description_observer_interface.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "rtc_base/logging.h"
#include "rtc_base/network.h"
#include "rtc_base/ssl_adapter.h"
#include "rtc_base/thread.h"

#include "libs/qmz_common/src/helpers/async_sync.h"
#include "libs/qmz_common/src/log/log.h"
#include "libs/qmz_common/src/webrtc/callbacks.h"

namespace qmz_common::webrtc::tgowt {

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

// Where a stack operation's one report lands.
template <class T>
struct StackReport : qmz_common::detail::WaitList {
  std::optional<T> value;
};

// Awaits a stack operation that reports once through a callback on the stack's
// thread: the callback only posts the value to `strand`, where it is stored and the
// waiting coroutine woken.
template <class T, class Start>
Task<T> from_stack(const Strand& strand, Start start) {
  auto report = std::make_shared<StackReport<T>>();
  start([report, strand](T value) {
    asio::post(strand, [report, value = std::move(value)]() mutable {
      {
        std::lock_guard lock(report->mutex);
        report->value.emplace(std::move(value));
      }
      qmz_common::detail::wake_all(*report);
    });
  });
  co_await qmz_common::detail::wait_until(report, [&] { return report->value.has_value(); });
  std::lock_guard lock(report->mutex);
  co_return std::move(*report->value);
}

Error stack_error(const ::webrtc::RTCError& e) {
  return Error(e.message()[0] ? std::string(e.message()) : std::string(::webrtc::ToString(e.type())));
}

Result<void> to_result(const ::webrtc::RTCError& e) {
  if (e.ok()) return {};
  return std::unexpected(stack_error(e));
}

::webrtc::SdpType to_stack(SdpType type) {
  switch (type) {
    case SdpType::Offer: return ::webrtc::SdpType::kOffer;
    case SdpType::Pranswer: return ::webrtc::SdpType::kPrAnswer;
    case SdpType::Answer: return ::webrtc::SdpType::kAnswer;
    case SdpType::Rollback: return ::webrtc::SdpType::kRollback;
    case SdpType::Unspecified: break;
  }
  return ::webrtc::SdpType::kOffer;
}

SdpType from_stack_type(::webrtc::SdpType type) {
  switch (type) {
    case ::webrtc::SdpType::kOffer: return SdpType::Offer;
    case ::webrtc::SdpType::kPrAnswer: return SdpType::Pranswer;
    case ::webrtc::SdpType::kAnswer: return SdpType::Answer;
    case ::webrtc::SdpType::kRollback: return SdpType::Rollback;
  }
  return SdpType::Unspecified;
}

Result<std::unique_ptr<::webrtc::SessionDescriptionInterface>> to_stack(const SessionDescription& d) {
  if (d.type == SdpType::Unspecified) return fail("session description without a type");
  ::webrtc::SdpParseError error;
  auto parsed = ::webrtc::CreateSessionDescription(to_stack(d.type), d.sdp, &error);
  if (!parsed) return fail(fmt::format("invalid SDP: {}", error.description));
  return parsed;
}

// ---- data channels --------------------------------------------------------------

// What the channel's readers and writers wait on, under the list's mutex.
struct ChannelState : qmz_common::detail::WaitList {
  // The stack's own buffers, shared: no copy on the network thread.
  std::deque<rtc::CopyOnWriteBuffer> inbox;
  // What the inbox and the messages on their way to it cost, counted on the network
  // thread as they arrive; over kReceiveQueueBytes the channel takes no more.
  std::atomic<std::size_t> queued{0};
  std::atomic<bool> overflowed{false};
  bool open = false;
  bool ended = false;       // closed: reads give 0 once the inbox is empty
  bool open_seen = false;   // the on-open handler ran (or was due) once
  std::function<Task<void>()> on_open;
  std::uint64_t buffer_events = 0;
  bool sending = false;       // a send is on its way to the network thread
  bool send_refused = false;  // the stack refused a posted send: the next write fails
  // The buffered amount as the network thread last saw it: after our last send, and at
  // every change since (only our sends raise it).
  std::atomic<std::uint64_t> stack_buffered{0};

  // Under mutex: room for another send.
  bool may_send() const { return !sending && stack_buffered.load(std::memory_order_acquire) <= kPaceBytes; }
  // Tells a waiting writer to look again.
  void buffer_event() {
    {
      std::lock_guard lock(mutex);
      ++buffer_events;
    }
    qmz_common::detail::wake_all(*this);
  }
};

Task<void> run_handler(std::function<Task<void>()> handler) { co_await handler(); }

// A message held for the reader, counted generously: its bytes, its vector and heap
// block, its slot in the queue and the task that carries it there.
std::size_t message_cost(std::size_t size) { return size + 160; }

// Marks the channel open and gives the on-open handler to run, at most once.
std::function<Task<void>()> opened(ChannelState& s) {
  std::lock_guard lock(s.mutex);
  s.open = true;
  if (s.open_seen || !s.on_open) return nullptr;
  s.open_seen = true;
  return std::exchange(s.on_open, nullptr);
}

class ChannelObserver final : public ::webrtc::DataChannelObserver {
 public:
  ChannelObserver(::webrtc::DataChannelInterface* channel, std::shared_ptr<ChannelState> state, Strand strand)
      : channel_(channel), state_(std::move(state)), strand_(std::move(strand)) {}

  // On the network thread: copy, post, return.
  void OnStateChange() override { post_state(channel_->state()); }

  // Also for the state the channel has when it is wrapped (the network thread makes
  // every change, so none is missed in between).
  void post_state(::webrtc::DataChannelInterface::DataState now) {
    asio::post(strand_, [state = state_, now, strand = strand_] {
      if (now == ::webrtc::DataChannelInterface::kOpen) {
        if (auto handler = opened(*state)) asio::co_spawn(strand, run_handler(std::move(handler)), asio::detached);
      } else if (now == ::webrtc::DataChannelInterface::kClosed) {
        {
          std::lock_guard lock(state->mutex);
          state->open = false;
          state->ended = true;
          state->on_open = nullptr;
        }
      } else {
        return;
      }
      qmz_common::detail::wake_all(*state);
    });
  }

  // Straight into the queue (a short lock, no wait) and the reader woken on its own
  // executor: a hop through the strand would cost every message a thread wake-up.
  void OnMessage(const ::webrtc::DataBuffer& buffer) override {
    // The stack cannot be told to stop delivering: over the bound the messages are
    // dropped, and the reader learns it as a read error.
    if (state_->overflowed.load(std::memory_order_acquire)) return;
    const std::size_t cost = message_cost(buffer.data.size());
    if (state_->queued.fetch_add(cost, std::memory_order_acq_rel) + cost > kReceiveQueueBytes) {
      state_->overflowed.store(true, std::memory_order_release);
      qmz_common::detail::wake_all(*state_);
      return;
    }
    {
      std::lock_guard lock(state_->mutex);
      state_->inbox.push_back(buffer.data);
    }
    qmz_common::detail::wake_all(*state_);
  }

  void OnBufferedAmountChange(uint64_t) override {
    // Asked here, on the stack's own thread, the amount costs no hop: a waiting writer
    // is woken only once there is room, not for every packet that goes out.
    const std::uint64_t now = channel_->buffered_amount();
    state_->stack_buffered.store(now, std::memory_order_release);
    if (now <= kPaceBytes) state_->buffer_event();
  }

 private:
  ::webrtc::DataChannelInterface* channel_;
  std::shared_ptr<ChannelState> state_;
  Strand strand_;
};

class TgChannel final : public DataChannel, public RawDataChannel, public std::enable_shared_from_this<TgChannel> {
 public:
  // Registers the observer at once, so nothing that arrives is missed.
  // `signaling` is the thread the stack's channel lives on.
  TgChannel(rtc::scoped_refptr<::webrtc::DataChannelInterface> channel, Strand strand, rtc::Thread* signaling)
      : channel_(std::move(channel)), state_(std::make_shared<ChannelState>()), strand_(strand),
        signaling_(signaling) {
    observer_ = std::make_unique<ChannelObserver>(channel_.get(), state_, strand_);
    channel_->RegisterObserver(observer_.get());
    // Open already (a remote channel may be): a handler registered later runs then.
    if (const auto now = channel_->state(); now != ::webrtc::DataChannelInterface::kConnecting)
      observer_->post_state(now);
  }
  ~TgChannel() override {
    channel_->UnregisterObserver();
    channel_ = nullptr;
  }

  std::string label() const override { return channel_->label(); }
  bool ordered() const override { return channel_->ordered(); }
  std::optional<std::uint16_t> max_retransmits() const override {
    auto n = channel_->maxRetransmitsOpt();
    if (!n) return std::nullopt;
    return static_cast<std::uint16_t>(*n);
  }
  std::optional<std::uint16_t> max_packet_life_time() const override {
    auto n = channel_->maxPacketLifeTime();
    if (!n) return std::nullopt;
    return static_cast<std::uint16_t>(*n);
  }
  bool is_open() const override {
    std::lock_guard lock(state_->mutex);
    return state_->open;
  }

  void on_open(std::function<Task<void>()> handler) override {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->open_seen) return;
      if (!state_->open) {
        state_->on_open = std::move(handler);
        return;
      }
      state_->open_seen = true;
    }
    asio::co_spawn(strand_, run_handler(std::move(handler)), asio::detached);
  }

  Result<std::shared_ptr<RawDataChannel>> detach() override {
    if (!is_open()) return fail("data channel is not open");
    return std::shared_ptr<RawDataChannel>(shared_from_this());
  }

  Task<Result<void>> close() override {
    // A closing channel whose peer is gone never reports closed: our own close ends
    // the reads at once (what arrived before stays readable).
    {
      std::lock_guard lock(state_->mutex);
      state_->ended = true;
      state_->on_open = nullptr;
    }
    qmz_common::detail::wake_all(*state_);
    channel_->Close();
    co_return Result<void>();
  }

  Task<Result<std::size_t>> read(std::span<std::uint8_t> into) override {
    co_await qmz_common::detail::wait_until(state_, [&] {
      return !state_->inbox.empty() || state_->ended || state_->overflowed.load(std::memory_order_acquire);
    });
    rtc::CopyOnWriteBuffer message;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->overflowed.load(std::memory_order_acquire)) {
        state_->inbox.clear();
        co_return fail(ErrorKind::Other,
                       fmt::format("the peer sent over {} bytes that were not read", kReceiveQueueBytes));
      }
      if (state_->inbox.empty()) co_return std::size_t{0};
      message = std::move(state_->inbox.front());
      state_->inbox.pop_front();
    }
    state_->queued.fetch_sub(message_cost(message.size()), std::memory_order_acq_rel);
    std::memcpy(into.data(), message.cdata(), std::min(into.size(), message.size()));
    co_return message.size();
  }

  // The send is posted to the channel's thread, not called through the stack's proxy:
  // that call, and one asking the buffered amount, would each hold the writer for two
  // thread wake-ups. One send at a time is on its way, so the thread's own socket work
  // gets its turn between sends, and sends keep their order. A send the stack refuses
  // fails the next write.
  Task<Result<void>> write(std::span<const std::uint8_t> message) override {
    // Unpaced, the stack fails a send near 16 MiB buffered and closes the channel.
    for (;;) {
      std::uint64_t seen = 0;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->send_refused) co_return fail(ErrorKind::BrokenPipe, "data channel send failed");
        if (state_->ended) co_return fail(ErrorKind::BrokenPipe, "data channel closed");
        if (state_->may_send()) {
          state_->sending = true;
          break;
        }
        seen = state_->buffer_events;
      }
      co_await qmz_common::detail::wait_until(state_, [&] { return state_->buffer_events != seen || state_->ended; });
    }
    signaling_->PostTask([channel = channel_, state = state_,
                          buffer = ::webrtc::DataBuffer(rtc::CopyOnWriteBuffer(message.data(), message.size()),
                                                        true)] {
      const bool sent = channel->Send(buffer);
      state->stack_buffered.store(channel->buffered_amount(), std::memory_order_release);
      {
        std::lock_guard lock(state->mutex);
        state->sending = false;
        if (!sent) state->send_refused = true;
      }
      state->buffer_event();
    });
    // A writer that is never paced would keep its thread: a reader on the same
    // executor gets its turn after every message.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return Result<void>();
  }

 private:
  rtc::scoped_refptr<::webrtc::DataChannelInterface> channel_;
  std::shared_ptr<ChannelState> state_;
  std::unique_ptr<ChannelObserver> observer_;
  Strand strand_;
  rtc::Thread* signaling_;
};

// ---- peer connections -------------------------------------------------------------

class TgCandidate final : public IceCandidate {
 public:
  explicit TgCandidate(std::string candidate) : candidate_(std::move(candidate)) {}
  Result<std::string> candidate_json_value() const override { return candidate_; }

 private:
  std::string candidate_;
};

// The handlers of one connection and the strand its events run on.
struct PeerEvents {
  PeerEvents(Strand s, rtc::Thread* signaling_thread) : strand(std::move(s)), signaling(signaling_thread) {}
  Strand strand;
  rtc::Thread* signaling;
  std::mutex mutex;
  PeerConnection::StateHandler state;
  PeerConnection::DataChannelHandler channel;
  PeerConnection::CandidateHandler candidate;

  template <class Handler, class Arg>
  static void post(const std::shared_ptr<PeerEvents>& self, Handler PeerEvents::*which, Arg arg) {
    asio::post(self->strand, [self, which, arg = std::move(arg)]() mutable {
      Handler handler;
      {
        std::lock_guard lock(self->mutex);
        handler = (*self).*which;
      }
      if (handler) asio::co_spawn(self->strand, call(std::move(handler), std::move(arg)), asio::detached);
    });
  }

  template <class Handler, class Arg>
  static Task<void> call(Handler handler, Arg arg) {
    co_await handler(std::move(arg));
  }
};

PeerState from_stack_state(::webrtc::PeerConnectionInterface::PeerConnectionState s) {
  using S = ::webrtc::PeerConnectionInterface::PeerConnectionState;
  switch (s) {
    case S::kNew: return PeerState::New;
    case S::kConnecting: return PeerState::Connecting;
    case S::kConnected: return PeerState::Connected;
    case S::kDisconnected: return PeerState::Disconnected;
    case S::kFailed: return PeerState::Failed;
    case S::kClosed: return PeerState::Closed;
  }
  return PeerState::Unspecified;
}

class PeerObserver final : public ::webrtc::PeerConnectionObserver {
 public:
  explicit PeerObserver(std::shared_ptr<PeerEvents> events) : events_(std::move(events)) {}

  void OnSignalingChange(::webrtc::PeerConnectionInterface::SignalingState) override {}

  void OnDataChannel(rtc::scoped_refptr<::webrtc::DataChannelInterface> channel) override {
    std::shared_ptr<DataChannel> ours =
        std::make_shared<TgChannel>(std::move(channel), events_->strand, events_->signaling);
    PeerEvents::post(events_, &PeerEvents::channel, std::move(ours));
  }

  void OnConnectionChange(::webrtc::PeerConnectionInterface::PeerConnectionState s) override {
    // "closed" is reported by the close itself, once it has finished.
    if (s == ::webrtc::PeerConnectionInterface::PeerConnectionState::kClosed) return;
    PeerEvents::post(events_, &PeerEvents::state, from_stack_state(s));
  }

  void OnIceGatheringChange(::webrtc::PeerConnectionInterface::IceGatheringState s) override {
    if (s == ::webrtc::PeerConnectionInterface::kIceGatheringComplete)
      PeerEvents::post(events_, &PeerEvents::candidate, std::shared_ptr<const IceCandidate>());
  }

  void OnIceCandidate(const ::webrtc::IceCandidateInterface* candidate) override {
    std::string text;
    if (!candidate->ToString(&text)) return;
    PeerEvents::post(events_, &PeerEvents::candidate,
                     std::shared_ptr<const IceCandidate>(std::make_shared<TgCandidate>(std::move(text))));
  }

 private:
  std::shared_ptr<PeerEvents> events_;
};

// A remote candidate whose address is a multicast-DNS name ("....local").
bool is_mdns_candidate(std::string_view candidate) {
  // candidate:foundation component transport priority address port typ type ...
  std::size_t pos = 0;
  for (int field = 0; field < 4; ++field) {
    pos = candidate.find(' ', pos);
    if (pos == std::string_view::npos) return false;
    ++pos;
  }
  const std::size_t end = candidate.find(' ', pos);
  const std::string_view address = candidate.substr(pos, end == std::string_view::npos ? end : end - pos);
  return address.ends_with(".local");
}

class TgPeer final : public PeerConnection, public std::enable_shared_from_this<TgPeer> {
 public:
  TgPeer(std::shared_ptr<PeerEvents> events, std::unique_ptr<PeerObserver> observer,
         rtc::scoped_refptr<::webrtc::PeerConnectionInterface> pc, std::atomic<std::size_t>* live)
      : events_(std::move(events)), observer_(std::move(observer)), pc_(std::move(pc)), live_(live) {}

  ~TgPeer() override {
    // The connection goes before its observer does.
    if (!closed_.exchange(true)) pc_->Close();
    pc_ = nullptr;
    live_->fetch_sub(1, std::memory_order_acq_rel);
  }

  Task<Result<std::shared_ptr<DataChannel>>> create_data_channel(std::string label) override {
    ::webrtc::DataChannelInit init;
    auto made = pc_->CreateDataChannelOrError(label, &init);
    if (!made.ok()) co_return std::unexpected(stack_error(made.error()));
    co_return std::shared_ptr<DataChannel>(
        std::make_shared<TgChannel>(made.MoveValue(), events_->strand, events_->signaling));
  }

  Task<Result<SessionDescription>> create_offer() override { return create(true); }
  Task<Result<SessionDescription>> create_answer() override { return create(false); }

  Task<Result<void>> set_local_description(SessionDescription description) override {
    auto stack = to_stack(description);
    if (!stack) co_return std::unexpected(std::move(stack.error()));
    auto pc = pc_;
    auto done = co_await from_stack<::webrtc::RTCError>(events_->strand, [&](auto complete) {
      pc->SetLocalDescription(std::move(*stack), rtc::make_ref_counted<LocalSet>(std::move(complete)));
    });
    if (!done.ok()) co_return std::unexpected(stack_error(done));
    co_return co_await described(&local_, std::move(description));
  }

  Task<Result<void>> set_remote_description(SessionDescription description) override {
    auto stack = to_stack(description);
    if (!stack) co_return std::unexpected(std::move(stack.error()));
    auto pc = pc_;
    auto done = co_await from_stack<::webrtc::RTCError>(events_->strand, [&](auto complete) {
      pc->SetRemoteDescription(std::move(*stack), rtc::make_ref_counted<RemoteSet>(std::move(complete)));
    });
    if (!done.ok()) co_return std::unexpected(stack_error(done));
    co_return co_await described(&remote_, std::move(description));
  }

  std::optional<SessionDescription> local_description() const override {
    std::lock_guard lock(mutex_);
    return local_;
  }
  std::optional<SessionDescription> remote_description() const override {
    std::lock_guard lock(mutex_);
    return remote_;
  }

  Task<Result<void>> add_remote_candidate(std::string candidate) override {
    ::webrtc::SdpParseError error;
    if (!std::unique_ptr<::webrtc::IceCandidateInterface>(::webrtc::CreateIceCandidate("", 0, candidate, &error)))
      co_return fail(ErrorKind::InvalidInput, error.description.empty() ? std::string("unreadable candidate")
                                                                        : error.description);
    {
      std::lock_guard lock(mutex_);
      // Every one costs connectivity checks against each local candidate.
      if (remote_candidates_ == kMaxRemoteCandidates)
        co_return fail(ErrorKind::InvalidInput,
                       fmt::format("over {} remote candidates for one connection", kMaxRemoteCandidates));
      ++remote_candidates_;
    }
    // Without a multicast-DNS responder such a name cannot be resolved.
    if (is_mdns_candidate(candidate)) co_return Result<void>();
    {
      std::lock_guard lock(mutex_);
      if (!local_ || !remote_) {
        pending_.push_back(std::move(candidate));
        co_return Result<void>();
      }
    }
    co_return co_await add_now(std::move(candidate));
  }

  Task<Result<void>> close() override {
    if (closed_.exchange(true)) co_return Result<void>();
    // Returns once the transports are down and the sockets closed.
    pc_->Close();
    PeerEvents::post(events_, &PeerEvents::state, PeerState::Closed);
    co_return Result<void>();
  }

  void on_state_change(StateHandler handler) override { set(&PeerEvents::state, std::move(handler)); }
  void on_data_channel(DataChannelHandler handler) override { set(&PeerEvents::channel, std::move(handler)); }
  void on_ice_candidate(CandidateHandler handler) override { set(&PeerEvents::candidate, std::move(handler)); }

 private:
  struct Created {
    std::optional<SessionDescription> description;
    ::webrtc::RTCError error;
  };
  class CreateObserver : public ::webrtc::CreateSessionDescriptionObserver {
   public:
    explicit CreateObserver(std::function<void(Created)> done) : done_(std::move(done)) {}
    void OnSuccess(::webrtc::SessionDescriptionInterface* desc) override {
      std::unique_ptr<::webrtc::SessionDescriptionInterface> owned(desc);
      SessionDescription d{from_stack_type(desc->GetType()), {}};
      desc->ToString(&d.sdp);
      done_(Created{std::move(d), ::webrtc::RTCError::OK()});
    }
    void OnFailure(::webrtc::RTCError error) override { done_(Created{std::nullopt, std::move(error)}); }

   private:
    std::function<void(Created)> done_;
  };
  class LocalSet : public ::webrtc::SetLocalDescriptionObserverInterface {
   public:
    explicit LocalSet(std::function<void(::webrtc::RTCError)> done) : done_(std::move(done)) {}
    void OnSetLocalDescriptionComplete(::webrtc::RTCError error) override { done_(std::move(error)); }

   private:
    std::function<void(::webrtc::RTCError)> done_;
  };
  class RemoteSet : public ::webrtc::SetRemoteDescriptionObserverInterface {
   public:
    explicit RemoteSet(std::function<void(::webrtc::RTCError)> done) : done_(std::move(done)) {}
    void OnSetRemoteDescriptionComplete(::webrtc::RTCError error) override { done_(std::move(error)); }

   private:
    std::function<void(::webrtc::RTCError)> done_;
  };

  Task<Result<SessionDescription>> create(bool offer) {
    auto pc = pc_;
    Created made = co_await from_stack<Created>(events_->strand, [&](auto complete) {
      auto observer = rtc::make_ref_counted<CreateObserver>(std::move(complete));
      const ::webrtc::PeerConnectionInterface::RTCOfferAnswerOptions options;
      if (offer) pc->CreateOffer(observer.get(), options);
      else pc->CreateAnswer(observer.get(), options);
    });
    if (!made.description) co_return std::unexpected(stack_error(made.error));
    co_return std::move(*made.description);
  }

  // Records a description that was set; once both are, the held candidates go in.
  Task<Result<void>> described(std::optional<SessionDescription>* which, SessionDescription description) {
    std::vector<std::string> held;
    {
      std::lock_guard lock(mutex_);
      *which = std::move(description);
      if (local_ && remote_) held = std::exchange(pending_, {});
    }
    for (auto& candidate : held)
      if (auto added = co_await add_now(std::move(candidate)); !added)
        LOG_DEBUG(kLogTarget, "remote ICE candidate refused: {}", added.error().message());
    co_return Result<void>();
  }

  Task<Result<void>> add_now(std::string candidate) {
    ::webrtc::SdpParseError error;
    std::unique_ptr<::webrtc::IceCandidateInterface> parsed(::webrtc::CreateIceCandidate("", 0, candidate, &error));
    if (!parsed) co_return fail(ErrorKind::InvalidInput, error.description);
    auto pc = pc_;
    auto done = co_await from_stack<::webrtc::RTCError>(events_->strand, [&](auto complete) {
      pc->AddIceCandidate(std::move(parsed), std::move(complete));
    });
    co_return to_result(done);
  }

  template <class Handler>
  void set(Handler PeerEvents::*which, Handler handler) {
    Handler old;
    {
      std::lock_guard lock(events_->mutex);
      old = std::exchange((*events_).*which, std::move(handler));
    }
    // `old` is destroyed here, outside the lock.
  }

  std::shared_ptr<PeerEvents> events_;
  std::unique_ptr<PeerObserver> observer_;
  rtc::scoped_refptr<::webrtc::PeerConnectionInterface> pc_;
  std::atomic<std::size_t>* live_;  // of the stack threads the connection runs on
  std::atomic<bool> closed_{false};
  mutable std::mutex mutex_;
  std::optional<SessionDescription> local_, remote_;
  std::vector<std::string> pending_;
  std::size_t remote_candidates_ = 0;
};

// ---- the factory --------------------------------------------------------------------

// The default network list, each network's address passed through accept_candidate_ip.
class FilteringNetworkManager final : public rtc::BasicNetworkManager {
 public:
  using rtc::BasicNetworkManager::BasicNetworkManager;

  std::vector<const rtc::Network*> GetNetworks() const override {
    std::vector<const rtc::Network*> networks = rtc::BasicNetworkManager::GetNetworks();
    std::erase_if(networks, [](const rtc::Network* n) {
      boost::system::error_code ec;
      const auto address = boost::asio::ip::make_address(n->GetBestIP().ToString(), ec);
      return ec || !accept_candidate_ip(address);
    });
    return networks;
  }
};

// One network thread (also the signalling thread) and one worker thread with the stack
// factory whose connections run on them; never stopped.
struct StackThreads {
  std::unique_ptr<rtc::Thread> network;
  std::unique_ptr<rtc::Thread> worker;
  rtc::scoped_refptr<::webrtc::PeerConnectionFactoryInterface> factory;
  std::atomic<std::size_t> live{0};  // connections made here and not yet destroyed
};

Result<std::unique_ptr<StackThreads>> build_stack_threads();

class TgFactory final : public PeerFactory {
 public:
  TgFactory(asio::io_context& runtime, std::unique_ptr<StackThreads> first) : runtime_(runtime) {
    stacks_.push_back(std::move(first));
  }

  Result<std::shared_ptr<PeerConnection>> create_peer_connection(const PeerSettings& settings) override {
    ::webrtc::PeerConnectionInterface::RTCConfiguration config;
    for (const auto& server : settings.ice_servers) {
      ::webrtc::PeerConnectionInterface::IceServer s;
      s.urls = server.urls;
      s.username = server.username;
      s.password = server.credential;
      config.servers.push_back(std::move(s));
    }
    config.type = settings.relay_only ? ::webrtc::PeerConnectionInterface::kRelay
                                      : ::webrtc::PeerConnectionInterface::kAll;
    if (settings.many_binding_checks) config.ice_unwritable_min_checks = kManyBindingChecks;
    StackThreads& stack = pick_stack();
    auto events = std::make_shared<PeerEvents>(asio::make_strand(runtime_), stack.network.get());
    auto observer = std::make_unique<PeerObserver>(events);
    auto made =
        stack.factory->CreatePeerConnectionOrError(config, ::webrtc::PeerConnectionDependencies(observer.get()));
    if (!made.ok()) {
      stack.live.fetch_sub(1, std::memory_order_acq_rel);
      return std::unexpected(stack_error(made.error()));
    }
    return std::shared_ptr<PeerConnection>(
        std::make_shared<TgPeer>(std::move(events), std::move(observer), made.MoveValue(), &stack.live));
  }

 private:
  // The stack threads with the fewest live connections, counted in for one more. A
  // connection's whole SCTP and DTLS work runs on its network thread: while every set
  // serves one already, a new set is started for the next, up to kNetworkThreads.
  StackThreads& pick_stack() {
    std::lock_guard lock(mutex_);
    StackThreads* least = stacks_.front().get();
    for (const auto& s : stacks_)
      if (s->live.load(std::memory_order_acquire) < least->live.load(std::memory_order_acquire)) least = s.get();
    if (least->live.load(std::memory_order_acquire) > 0 && stacks_.size() < kNetworkThreads) {
      if (auto more = build_stack_threads()) {
        stacks_.push_back(std::move(*more));
        least = stacks_.back().get();
      } else {
        LOG_DEBUG(kLogTarget, "no further WebRTC network thread: {}", more.error().message());
      }
    }
    least->live.fetch_add(1, std::memory_order_acq_rel);
    return *least;
  }

  asio::io_context& runtime_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<StackThreads>> stacks_;
};

// At exit the TLS library tears itself down (its own exit handler) while connections
// may still be alive; the stack's threads must not be inside it then. Our handler,
// registered after the library's, runs first: it parks both threads in a task of
// their own, holding nothing, for the rest of the process.
struct ParkedThreads {
  std::mutex mutex;
  std::vector<rtc::Thread*> threads;
};

ParkedThreads& parked_threads() {
  static auto& parked = *new ParkedThreads();
  return parked;
}

void park_stack_threads() {
  std::lock_guard lock(parked_threads().mutex);
  for (rtc::Thread* t : parked_threads().threads) {
    auto parked = std::make_shared<std::promise<void>>();
    auto started = parked->get_future();
    t->PostTask([parked] {
      parked->set_value();
      for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    });
    // A thread that is stuck elsewhere does not hold up the exit for long.
    started.wait_for(std::chrono::seconds(1));
  }
}

Result<std::unique_ptr<rtc::Thread>> start_thread(std::unique_ptr<rtc::Thread> thread, const char* name) {
  thread->SetName(name, nullptr);
  if (!thread->Start()) return fail(fmt::format("could not start the thread {}", name));
  return thread;
}

Result<std::unique_ptr<StackThreads>> build_stack_threads() {
  auto stack = std::make_unique<StackThreads>();
  auto network = start_thread(rtc::Thread::CreateWithSocketServer(), kNetworkThreadName);
  if (!network) return std::unexpected(std::move(network.error()));
  auto worker = start_thread(rtc::Thread::Create(), kWorkerThreadName);
  if (!worker) return std::unexpected(std::move(worker.error()));
  stack->network = std::move(*network);
  stack->worker = std::move(*worker);

  ::webrtc::PeerConnectionFactoryDependencies deps;
  deps.network_thread = stack->network.get();
  deps.worker_thread = stack->worker.get();
  deps.signaling_thread = stack->network.get();
  deps.task_queue_factory = ::webrtc::CreateDefaultTaskQueueFactory();
  deps.call_factory = ::webrtc::CreateCallFactory();
  deps.event_log_factory = std::make_unique<::webrtc::RtcEventLogFactory>(deps.task_queue_factory.get());
  deps.network_manager = std::make_unique<FilteringNetworkManager>(stack->network->socketserver());
  stack->factory = ::webrtc::CreateModularPeerConnectionFactory(std::move(deps));
  if (!stack->factory) return fail("the WebRTC stack made no peer connection factory");
  ::webrtc::PeerConnectionFactoryInterface::Options options;
  options.network_ignore_mask = 0;  // the default hides loopback
  stack->factory->SetOptions(options);
  {
    std::lock_guard lock(parked_threads().mutex);
    parked_threads().threads.push_back(stack->network.get());
    parked_threads().threads.push_back(stack->worker.get());
  }
  return stack;
}

}  // namespace

Result<PeerFactory*> build_factory(asio::io_context& runtime) {
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  if (!rtc::InitializeSSL()) return fail("the WebRTC stack could not set up its TLS library");
  auto first = build_stack_threads();
  if (!first) return std::unexpected(std::move(first.error()));
  std::atexit(park_stack_threads);
  // Leaked with the runtime: never stopped.
  return new TgFactory(runtime, std::move(*first));
}

}  // namespace qmz_common::webrtc::tgowt
