/*
 * Supplies a codec_state() that follows a pointer to the newest of several heap-allocated states,
 * so tests can start afresh within one process.
 */
#include "libs/skrel/src/common/hwcodec/hwcodec_seams.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace skrel::common::hwcodec {

namespace {

// Every state stays, the replaced ones too: a probe thread may still be using one.
struct States {
  std::mutex lock;
  std::vector<std::unique_ptr<detail::CodecState>> all;
  std::atomic<detail::CodecState*> current{nullptr};

  detail::CodecState* fresh() {
    std::lock_guard hold(lock);
    all.push_back(std::make_unique<detail::CodecState>());
    // The release store pairs with the acquire load in codec_state(), which takes no lock: whoever
    // sees the pointer sees a fully built state.
    current.store(all.back().get(), std::memory_order_release);
    return all.back().get();
  }
};

States& STATES() {
  static auto& states = [] () -> States& {
    auto& s = *new States();
    // Makes the first state before STATES() returns, so current is not null when codec_state()
    // dereferences it.
    s.fresh();
    return s;
  }();
  return states;
}

}  // namespace

detail::CodecState& detail::codec_state() { return *STATES().current.load(std::memory_order_acquire); }

void set_codec_probe_steps(CodecProbeSteps steps) {
  auto& state = detail::codec_state();
  std::lock_guard lock(state.probe_steps_lock);
  state.probe_steps = steps.own_executable ? std::move(steps) : detail::real_codec_probe_steps();
}

void reset_codec_state() { STATES().fresh(); }

}  // namespace skrel::common::hwcodec
