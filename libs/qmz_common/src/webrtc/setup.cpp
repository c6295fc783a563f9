/*
 * Builds or reuses a peer connection for a target and registers its stream in the session table.
 * The target is size-checked, decoded and parsed before any connection exists; its text decides
 * whether this side offers or answers. An answering set-up first looks for a cached peer, then
 * callbacks are attached, descriptions negotiated, and the table checked again under its lock
 * before the new stream is stored. The callbacks and the stream share the channel slot, the state
 * watch and the disconnected flag. The remaining tasks feed an answer or a candidate to an
 * existing stream through the same parsing helpers.
 */
#include "libs/qmz_common/src/webrtc/setup.h"

#include <atomic>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "libs/qmz_common/src/config/options.h"
#include "libs/qmz_common/src/json/document.h"
#include "libs/qmz_common/src/log/log.h"
#include "libs/qmz_common/src/log/outside_text.h"
#include "libs/qmz_common/src/webrtc/callbacks.h"
#include "libs/qmz_common/src/webrtc/endpoint.h"
#include "libs/qmz_common/src/webrtc/ice_servers.h"
#include "libs/qmz_common/src/webrtc/runtime.h"
#include "libs/qmz_common/src/webrtc/sdp.h"

namespace qmz_common::webrtc {

namespace {

// Exceeding this only produces a warning once the local endpoint is written; the set-up goes on.
inline constexpr std::size_t kUdpBudget = 1024;

Result<void> check_endpoint_size(std::string_view endpoint) {
  // The limit itself is allowed: 65536 bytes pass and 65537 are refused.
  if (endpoint.size() <= kMaxRemoteEndpoint) return {};
  return fail(ErrorKind::InvalidInput, fmt::format("WebRTC endpoint is {} bytes, over the limit of {} bytes",
                                                   endpoint.size(), kMaxRemoteEndpoint));
}

// A remote description as the stack may see it: without candidate lines (candidates
// come one by one, bounded per connection), and with the values the transport needs
// checked.
Result<SessionDescription> remote_description_for_stack(SessionDescription description, SdpType as) {
  // Normalizing comes before the check, so what is checked is exactly the text the stack receives
  // and the text later compared with a cached peer's.
  description.sdp = normalize_endpoint_sdp(description.sdp);
  if (auto checked = check_remote_sdp(description.sdp, as); !checked) return std::unexpected(std::move(checked.error()));
  return description;
}

// A function-local static gives one flag for the process, initialized on first use even when
// several threads arrive together.
std::atomic<bool>& congestion_control_off() {
  static std::atomic<bool> off{false};
  return off;
}

std::optional<SdpType> sdp_type_from_name(std::string_view name) {
  // Searching through sdp_type_name keeps a single list of spellings for both directions. The
  // match is exact, so "Offer" is not taken for "offer" if that is the name.
  for (auto t : {SdpType::Offer, SdpType::Pranswer, SdpType::Answer, SdpType::Rollback, SdpType::Unspecified})
    if (sdp_type_name(t) == name) return t;
  return std::nullopt;
}

// The first member named `key`, if any.
std::optional<json::ValueRef> member(json::ValueRef object, std::string_view key) {
  for (auto m : object.members())
    if (m.key == key) return m.value;
  return std::nullopt;
}

// Closes a connection the set-up gives up on, waiting; its own failure is ignored.
Task<void> close_quietly(const std::shared_ptr<PeerConnection>& peer) { (void)co_await peer->close(); }

// No and DifferentOffer both lead to a new peer; they are kept apart so that the log can tell why
// the cached one was passed over.
enum class Reuse { Yes, No, DifferentOffer };

// Empty while the connection has no remote description, as for an offerer still waiting for its
// answer.
std::optional<std::string> remote_sdp(const WebRtcStream& s) {
  auto d = s.peer_connection->remote_description();
  if (!d) return std::nullopt;
  return std::move(d->sdp);
}

// Under the table's lock.
Reuse reuse_test(const WebRtcStream& entry, bool relay_only, const std::optional<std::string>& remote) {
  // The cheap state tests come first, so DifferentOffer is returned only for an entry that is
  // otherwise usable. `abandoned` is written under the table lock that the caller holds, so the
  // answer stays valid until the entry is handed out.
  if (entry.relay_only != relay_only || entry.use_record->abandoned.load(std::memory_order_acquire) ||
      entry.disconnected->load(std::memory_order_acquire) ||
      entry.state.borrow().kind == ConnState::Kind::Closed)
    return Reuse::No;
  // Both sides are optional. An offerer wants no remote description, so an entry without one
  // matches, while an entry whose answer has arrived does not.
  if (remote_sdp(entry) != remote) return Reuse::DifferentOffer;
  return Reuse::Yes;
}

std::string_view bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

// Checks run from the outside in: JSON syntax, object, member types, then the kind name. The first
// failure decides the message, and the SDP text itself is not examined here.
Result<SessionDescription> read_session_description(std::string_view text) {
  const auto invalid = [](std::string_view why) {
    return fail(ErrorKind::InvalidData, fmt::format("invalid session description: {}", why));
  };
  auto doc = json::Document::parse(text);
  if (!doc) return invalid(doc.error().message());
  const json::ValueRef root = doc->root();
  if (!root.is_object()) return invalid("not a JSON object");
  const auto type = member(root, "type");
  const auto sdp = member(root, "sdp");
  // An absent member and one of another type share a message, so {"type":1} fails here just as {}
  // does.
  if (!type || !type->is_string()) return invalid("missing or non-text \"type\"");
  if (!sdp || !sdp->is_string()) return invalid("missing or non-text \"sdp\"");
  const auto kind = sdp_type_from_name(type->string());
  // The name comes from the remote side, so it passes through log::quoted before it enters the
  // message.
  if (!kind) return invalid(fmt::format("unknown type {}", log::quoted(type->string())));
  return SessionDescription{*kind, std::string(sdp->string())};
}

bool sctp_congestion_control_off_requested() noexcept { return congestion_control_off().load(); }

// `factory` is held by reference and must outlive the task, while the endpoint is taken by value
// and lives in the coroutine frame. Failures before the peer is made just return; later ones close
// it first.
Task<Result<WebRtcHandoff>> webrtc_session_setup(PeerFactory& factory, std::string remote_endpoint,
                                                 std::uint64_t timeout_ms, bool relay_only) {
  LOG_DEBUG(kLogTarget, "New webrtc stream (remote endpoint: {} bytes)", remote_endpoint.size());
  if (auto size = check_endpoint_size(remote_endpoint); !size) co_return std::unexpected(std::move(size.error()));
  std::string json_text;
  if (!remote_endpoint.empty()) {
    auto decoded = decode_webrtc_endpoint(remote_endpoint);
    if (!decoded) co_return std::unexpected(std::move(decoded.error()));
    json_text = std::move(*decoded);
  }
  std::optional<SessionDescription> remote_offer;
  std::string fingerprint;
  // The decoded text is tested, not the target: the bare prefix is a non-empty target that decodes
  // to nothing, and it must offer too.
  if (!json_text.empty()) {
    auto description = read_session_description(json_text);
    if (!description) co_return std::unexpected(std::move(description.error()));
    // The fingerprint is needed for the table key, so an offer without one fails before any peer
    // is made.
    auto fp = sdp_fingerprint(description->sdp);
    if (!fp) co_return std::unexpected(std::move(fp.error()));
    fingerprint = std::move(*fp);
    auto for_stack = remote_description_for_stack(std::move(*description), SdpType::Offer);
    if (!for_stack) co_return std::unexpected(std::move(for_stack.error()));
    remote_offer = std::move(*for_stack);
  }
  const bool offerer = !remote_offer;
  // This is the normalized SDP, the form that set_remote_description receives below, so the
  // comparison with a cached peer is like with like.
  const std::optional<std::string> wanted_remote =
      remote_offer ? std::optional<std::string>(remote_offer->sdp) : std::nullopt;

  bool told_different_offer = false;  // the line comes once per set-up
  // Only an answerer can look ahead, because its key comes from the remote offer. An offerer
  // learns its own fingerprint when the stack builds the offer.
  if (!offerer) {
    // The guard ends with this block, so other set-ups are not held up while this one negotiates.
    // The price is a second look at the table before registering.
    auto table = co_await WEBRTC_SESSIONS().lock();
    const auto it = table->find("answer:" + fingerprint);
    if (it != table->end()) {
      switch (reuse_test(it->second, relay_only, wanted_remote)) {
        case Reuse::Yes: {
          // Counting the handle under the lock is what keeps close_abandoned_peer from closing the
          // peer between this lookup and the claim.
          WebRtcHandoff handoff = hand_out(it->second);
          LOG_DEBUG(kLogTarget, "Start webrtc with cached peer");
          co_return handoff;
        }
        case Reuse::No:
          // The two values can be equal in this line: an abandoned, disconnected or closed peer is
          // refused with the same answer.
          LOG_DEBUG(kLogTarget, "Ignoring cached webrtc peer (relay_only {}, wanted {})",
                    bool_text(it->second.relay_only), bool_text(relay_only));
          break;
        case Reuse::DifferentOffer:
          LOG_DEBUG(kLogTarget, "Ignoring cached webrtc peer: a different offer under the same key");
          told_different_offer = true;
          break;
      }
    }
  }

  // Settings. Data-channel detaching and the address filter are the stack's own
  // (every channel keeps its messages from its creation; see tgowt/tgowt.h), and no
  // multicast-DNS responder runs.
  const bool off = config::get_option("allow-webrtc-congestion-control") != "Y";
  congestion_control_off().store(off);
  LOG_DEBUG(kLogTarget, "SCTP congestion control off requested: {}", bool_text(off));
  PeerSettings settings;
  settings.ice_servers = parse_ice_servers(config::get_option("ice-servers"));
  settings.relay_only = relay_only;
  settings.many_binding_checks = !remote_endpoint.empty();

  auto [state_tx, state_rx] = make_watch(ConnState{});
  // The runtime pointer is dereferenced, so the WebRTC I/O runtime must be up before this task
  // runs.
  auto [candidates_tx, candidates_rx] = make_text_channel(WEBRTC_IO_RUNTIME()->get_executor());
  auto made = factory.create_peer_connection(settings);
  if (!made) co_return std::unexpected(std::move(made.error()));
  std::shared_ptr<PeerConnection> peer = std::move(*made);
  // Attached before negotiation, since gathering may report candidates as soon as the local
  // description is set; the channel holds them for the stream.
  peer->on_ice_candidate(on_local_ice_candidate(std::move(candidates_tx)));

  std::shared_ptr<DataChannel> channel;
  if (offerer) {
    // The channel has to exist before create_offer, or the offer would carry no data section to
    // negotiate.
    auto bootstrap = co_await peer->create_data_channel("bootstrap");
    if (!bootstrap) {
      co_await close_quietly(peer);
      co_return std::unexpected(std::move(bootstrap.error()));
    }
    channel = std::move(*bootstrap);
    channel->on_open(on_bootstrap_open(state_tx));
  } else {
    channel = placeholder_data_channel();
  }
  auto slot = std::make_shared<DataChannelSlot>(std::move(channel));
  if (!offerer)
    peer->on_data_channel(on_remote_data_channel(state_tx, slot, std::make_shared<std::atomic<bool>>(false)));
  auto disconnected = std::make_shared<std::atomic<bool>>(false);
  // The peer stores this callback, so a strong pointer to the peer inside it would form a cycle
  // and keep the connection from being freed.
  peer->on_state_change(on_peer_state_change(slot, state_tx, std::weak_ptr<PeerConnection>(peer), disconnected));

  // Negotiation: the endpoint is written from the description the stack returned,
  // before that description is set.
  std::string local_endpoint;
  // Capturing by reference works because the lambda and the locals it uses live in this frame, and
  // it is awaited right below. As a separate task it gives its many error returns one place where
  // the peer is closed.
  const auto negotiated = [&]() -> Task<Result<void>> {
    if (offerer) {
      auto offer = co_await peer->create_offer();
      if (!offer) co_return std::unexpected(std::move(offer.error()));
      auto endpoint = encode_webrtc_endpoint(*offer, relay_only);
      if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
      local_endpoint = std::move(*endpoint);
      // Size and fingerprint are read here because the offer is moved into set_local_description
      // two steps later.
      const std::size_t sdp_size = offer->sdp.size();
      auto fp = sdp_fingerprint(offer->sdp);
      if (auto set = co_await peer->set_local_description(std::move(*offer)); !set) co_return set;
      LOG_DEBUG(kLogTarget, "local offer SDP built ({} bytes, endpoint {} bytes)", sdp_size, local_endpoint.size());
      if (!fp) co_return std::unexpected(std::move(fp.error()));
      fingerprint = std::move(*fp);
      LOG_DEBUG(kLogTarget, "Start webrtc with local key: {}", fingerprint);
      co_return Result<void>();
    }
    // The offer is passed as a copy, since its size is still logged below. It must be set before
    // create_answer, which answers the remote description in force.
    if (auto set = co_await peer->set_remote_description(*remote_offer); !set) co_return set;
    auto answer = co_await peer->create_answer();
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto endpoint = encode_webrtc_endpoint(*answer, relay_only);
    if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
    local_endpoint = std::move(*endpoint);
    if (auto set = co_await peer->set_local_description(std::move(*answer)); !set) co_return set;
    LOG_DEBUG(kLogTarget, "remote offer SDP received ({} bytes), local answer endpoint {} bytes",
              remote_offer->sdp.size(), local_endpoint.size());
    LOG_DEBUG(kLogTarget, "Start webrtc with remote key: {}", fingerprint);
    co_return Result<void>();
  };
  // The failed peer has not been registered yet, so closing it is the whole clean-up.
  if (auto done = co_await negotiated(); !done) {
    co_await close_quietly(peer);
    co_return std::unexpected(std::move(done.error()));
  }
  if (local_endpoint.size() > kUdpBudget)
    LOG_WARN(kLogTarget, "WebRTC endpoint is {} bytes, over the {} byte UDP budget; a peer reached over UDP may never "
             "receive it", local_endpoint.size(), kUdpBudget);

  StreamParts parts;
  // On the answering side this is the offer's fingerprint, so both ends carry the same session
  // key.
  parts.session_key = fingerprint;
  parts.peer_connection = peer;
  parts.data_channel = slot;
  parts.state = std::move(state_rx);
  parts.local_candidates = std::move(candidates_rx);
  parts.local_endpoint = std::move(local_endpoint);
  parts.disconnected = std::move(disconnected);
  // This is the only use of `timeout_ms`: it limits later sends, not the set-up.
  parts.send_timeout_ms = timeout_ms;
  parts.relay_only = relay_only;
  WebRtcStream stream = make_webrtc_stream(std::move(parts));

  const std::string key = fmt::format("{}:{}", offerer ? "offer" : "answer", fingerprint);
  WebRtcHandoff handoff;
  // Declared outside the locked block so that handles taken out of play are released after the
  // table is unlocked.
  std::optional<WebRtcStream> set_aside, replaced;
  {
    auto table = co_await WEBRTC_SESSIONS().lock();
    auto it = table->find(key);
    // Another set-up may have registered this key while this one was negotiating. If two start
    // with the same offer, the second to arrive here hands out the first one's peer and sets its
    // own aside.
    if (it != table->end() && reuse_test(it->second, relay_only, wanted_remote) == Reuse::Yes) {
      // The peer registered first under a key wins.
      handoff = hand_out(it->second);
      set_aside = std::move(stream);
    } else {
      if (it != table->end()) {
        // Skipped when the lookup before negotiation already reported the mismatch; it covers an
        // entry that appeared in between.
        if (!offerer && !told_different_offer &&
            reuse_test(it->second, relay_only, wanted_remote) == Reuse::DifferentOffer)
          LOG_DEBUG(kLogTarget, "Ignoring cached webrtc peer: a different offer under the same key");
        // Moving the old handle out first keeps the assignment below from destroying it under the
        // lock.
        replaced = std::move(it->second);
        it->second = stream;
      } else {
        table->emplace(key, stream);
      }
      // Storing and handing out under one lock means that another set-up finding the entry also
      // finds it in use.
      handoff = hand_out(stream);
    }
  }
  replaced.reset();  // released without a close
  // Nobody claimed this stream, so dropping the handle would not close its peer; the close has to
  // be started explicitly.
  if (set_aside) close_in_background(set_aside->peer_connection);
  co_return handoff;
}

// Stream and text are borrowed, so the caller must keep both alive until the task ends. Nothing
// reaches the stack until the size, encoding, JSON, kind, fingerprint and SDP checks have passed.
Task<Result<void>> webrtc_apply_remote_answer(const WebRtcStream& stream, std::string_view endpoint) {
  if (!stream.peer_connection) co_return fail("WebRTC stream has no peer connection");
  if (auto size = check_endpoint_size(endpoint); !size) co_return std::unexpected(std::move(size.error()));
  auto json_text = decode_webrtc_endpoint(endpoint);
  if (!json_text) co_return std::unexpected(std::move(json_text.error()));
  auto description = read_session_description(*json_text);
  if (!description) co_return std::unexpected(std::move(description.error()));
  if (description->type != SdpType::Answer)
    co_return fail(ErrorKind::InvalidInput, "WebRTC remote description is not an answer");
  // The call serves to refuse an answer without a fingerprint; the value is not kept, and the
  // stream's session key stays the offerer's own.
  if (auto fp = sdp_fingerprint(description->sdp); !fp) co_return std::unexpected(std::move(fp.error()));
  auto for_stack = remote_description_for_stack(std::move(*description), SdpType::Answer);
  if (!for_stack) co_return std::unexpected(std::move(for_stack.error()));
  co_return co_await stream.peer_connection->set_remote_description(std::move(*for_stack));
}

// Both arguments are borrowed until the task ends. A line index may be absent, null or the
// unsigned integer 0; 1 or the text "0" is refused.
Task<Result<void>> webrtc_add_remote_candidate(const WebRtcStream& stream, std::string_view text) {
  const auto invalid = [](std::string_view why) {
    return fail(ErrorKind::InvalidInput, fmt::format("invalid ICE candidate: {}", why));
  };
  if (!stream.peer_connection) co_return fail("WebRTC stream has no peer connection");
  auto doc = json::Document::parse(text);
  if (!doc) co_return invalid(doc.error().message());
  const json::ValueRef root = doc->root();
  if (!root.is_object()) co_return invalid("not a JSON object");
  const auto candidate = member(root, "candidate");
  if (!candidate || !candidate->is_string()) co_return invalid("missing or non-text \"candidate\"");
  // Any "sdpMid": the connection has one media section, index 0.
  if (const auto index = member(root, "sdpMLineIndex");
      index && !index->is_null() && !(index->kind() == json::Kind::Uint && index->uint_value() == 0))
    co_return invalid("\"sdpMLineIndex\" is not 0");
  // Only the attribute text goes on to the connection, which is why the value of "sdpMid" has no
  // effect.
  std::string attribute(candidate->string());
  auto added = co_await stream.peer_connection->add_remote_candidate(std::move(attribute));
  // The connection's own refusal gets the same prefix as the checks above, so callers see one form
  // of error for a bad candidate.
  if (!added) co_return invalid(added.error().message());
  co_return Result<void>();
}

}  // namespace qmz_common::webrtc
