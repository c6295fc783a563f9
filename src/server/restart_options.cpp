/*
 * Compares the current options with a snapshot taken before a change and raises the matching
 * restart requests. A mediator request sets two flags and then wakes the waiters, while an audio
 * request sets only a flag. The voice-call device is kept here under its own mutex, and recording
 * a different one also requests an audio restart.
 */
#include "src/server/restart_options.h"

#include "libs/qmz_common/src/config/options.h"
#include "libs/qmz_common/src/config/rendezvous.h"
#include "libs/qmz_common/src/log/log.h"
#include "libs/qmz_common/src/tls/tls_cache.h"

namespace libvantorel::server {

namespace {

using qmz_common::config::get_option;

constexpr std::string_view kMediatorLog = "libvantorel::rendezvous_mediator";
constexpr std::string_view kAudioLog = "libvantorel::server::audio_service";

std::mutex& voice_device_mutex() {
  static auto& m = *new std::mutex();
  return m;
}
// An empty optional means no device is recorded, which differs from a recorded empty string.
// Access it only under voice_device_mutex().
std::optional<std::string>& VOICE_CALL_INPUT_DEVICE() {
  static auto& v = *new std::optional<std::string>();
  return v;
}

void request_audio_restart() {
  LOG_INFO(kAudioLog, "restart the audio service, freezing now...");
  if (!AUDIO_RESTART_FLAG().load(std::memory_order_acquire))
    AUDIO_RESTART_FLAG().store(true, std::memory_order_release);
}

}  // namespace

void WakeSignal::notify_waiters() {
  {
    std::lock_guard lock(mutex_);
    // Changed under the mutex, so a waiter cannot miss it between testing its condition and going
    // to sleep.
    ++generation_;
  }
  cv_.notify_all();
}

void WakeSignal::wait() {
  std::unique_lock lock(mutex_);
  const std::uint64_t seen = generation_;
  // Comparing with the number seen on entry filters out spurious wake-ups: a waiter that saw 4
  // sleeps on until the count has moved, for example to 5.
  cv_.wait(lock, [&] { return generation_ != seen; });
}

std::atomic<bool>* MEDIATOR_RESTART_FLAGS() {
  static auto* flags = new std::atomic<bool>[2] {};
  return flags;
}
WakeSignal& MEDIATOR_RESTART_SIGNAL() {
  static auto& s = *new WakeSignal();
  return s;
}
std::atomic<bool>& DEPLOY_FLAG() {
  static auto& f = *new std::atomic<bool>(false);
  return f;
}
std::atomic<bool>& AUDIO_RESTART_FLAG() {
  static auto& f = *new std::atomic<bool>(false);
  return f;
}

RestartOptionsSnapshot snapshot_restart_options() {
  RestartOptionsSnapshot s;
  s.stop_service = get_option("stop-service");
  s.rendezvous_servers = qmz_common::config::get_rendezvous_servers();
  s.audio_input = get_option("audio-input");
  s.voice_call_input = get_option("voice-call-input");
  s.allow_websocket = get_option("allow-websocket");
  s.disable_udp = get_option("disable-udp");
  s.allow_insecure_tls_fallback = get_option("allow-insecure-tls-fallback");
  s.api_server = get_option("api-server");
  return s;
}

void restart_if_options_changed(RestartOptionsSnapshot s) {
  bool restart = false;
  if (get_option("allow-insecure-tls-fallback") != s.allow_insecure_tls_fallback) {
    // This change alone forces a mediator restart, so the other mediator options need no
    // comparison in this branch.
    qmz_common::tls::reset_tls_caches();
    restart = true;
  } else {
    restart = get_option("stop-service") != s.stop_service ||
              qmz_common::config::get_rendezvous_servers() != s.rendezvous_servers ||
              get_option("allow-websocket") != s.allow_websocket ||
              get_option("disable-udp") != s.disable_udp ||
              get_option("api-server") != s.api_server;
  }
  if (restart) request_mediator_restart();
  if (get_option("audio-input") != s.audio_input) request_audio_restart();
  if (std::string voice = get_option("voice-call-input"); voice != s.voice_call_input)
    restart_audio_service(std::move(voice), true);
}

void request_mediator_restart() {
  // Both flags are set before the signal, so a woken waiter already sees them, and one that
  // arrives too late for the signal can still find them set.
  MEDIATOR_RESTART_FLAGS()[0].store(true, std::memory_order_release);
  MEDIATOR_RESTART_FLAGS()[1].store(true, std::memory_order_release);
  MEDIATOR_RESTART_SIGNAL().notify_waiters();
  LOG_INFO(kMediatorLog, "server restart");
}

void restart_audio_service(std::optional<std::string> device, bool force) {
  {
    std::lock_guard lock(voice_device_mutex());
    auto& recorded = VOICE_CALL_INPUT_DEVICE();
    // Without force, a device already recorded wins. With force it is replaced, but an equal value
    // still returns below without a restart: "mic" over "mic" does nothing, while no device over
    // "mic" clears it and requests one.
    if (!force && recorded) return;
    if (recorded == device) return;
    recorded = std::move(device);
  }
  request_audio_restart();
}

std::optional<std::string> voice_call_input_device() {
  // The lock covers the copy into the return value, so the caller gets a string that later changes
  // do not touch.
  std::lock_guard lock(voice_device_mutex());
  return VOICE_CALL_INPUT_DEVICE();
}

}  // namespace libvantorel::server
