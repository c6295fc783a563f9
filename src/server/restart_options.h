// Restart requests after a configuration change over IPC. Before the change the
// handler takes a snapshot of the eight options that decide restarts; after it (and
// after its reply) restart_if_options_changed compares and, on a difference, clears
// the TLS caches, asks the rendezvous mediator to restart and/or asks the audio
// service to restart. Here a request only sets process-wide state and logs; the
// mediator and the audio service act on it elsewhere.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace libvantorel::server {

struct RestartOptionsSnapshot {
  std::string stop_service;
  std::vector<std::string> rendezvous_servers;
  std::string audio_input;
  std::string voice_call_input;
  std::string allow_websocket;
  std::string disable_udp;
  std::string allow_insecure_tls_fallback;
  std::string api_server;
};

// A wake-up for whoever waits at the moment it is notified; nothing is stored for a
// later waiter.
class WakeSignal {
 public:
  void notify_waiters();
  // Waits for the next notification (for the consumers of the request).
  void wait();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;
};

std::atomic<bool>* MEDIATOR_RESTART_FLAGS();  // two flags
WakeSignal& MEDIATOR_RESTART_SIGNAL();
std::atomic<bool>& DEPLOY_FLAG();
std::atomic<bool>& AUDIO_RESTART_FLAG();

RestartOptionsSnapshot snapshot_restart_options();
void restart_if_options_changed(RestartOptionsSnapshot snapshot);
void request_mediator_restart();
void restart_audio_service(std::optional<std::string> device, bool force);
std::optional<std::string> voice_call_input_device();

// Runs a post-change step exactly once: when run() is called, or else when the guard
// is destroyed (the handler's task was dropped before it got there).
template <class F>
class PostChangeGuard {
 public:
  explicit PostChangeGuard(F f) : f_(std::move(f)) {}
  PostChangeGuard(const PostChangeGuard&) = delete;
  PostChangeGuard& operator=(const PostChangeGuard&) = delete;
  ~PostChangeGuard() { run(); }
  void run() {
    if (armed_) {
      armed_ = false;
      f_();
    }
  }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace libvantorel::server
