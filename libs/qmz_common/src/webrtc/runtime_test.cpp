#include "libs/qmz_common/src/webrtc/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include <boost/asio/post.hpp>

#include "libs/port/thread/thread.h"
#include "libs/qmz_common/src/log/capture_sink.h"
#include "libs/qmz_common/src/webrtc/runtime_seams.h"
#include "libs/qmz_common/src/webrtc/stream.h"

namespace qmz_common::webrtc {
namespace {

std::size_t runtime_threads() {
  const auto names = port::thread_names();
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), kRuntimeThreadName));
}

// A factory that makes no connection: these cases are about the runtime alone.
class NoFactory final : public PeerFactory {
 public:
  Result<std::shared_ptr<PeerConnection>> create_peer_connection(const PeerSettings&) override {
    return fail("no stack here");
  }
};

// Each case builds a runtime of its own, so earlier cases' runtimes (which are never
// stopped) only add their threads.
TEST(Runtime, TwoNamedThreadsBuiltOnce) {
  const std::size_t before = runtime_threads();
  static NoFactory none;
  int builds = 0;
  detail::RuntimeOnce runtime([&](asio::io_context&) -> Result<PeerFactory*> {
    ++builds;
    return &none;
  });
  EXPECT_EQ(runtime_threads(), before);
  asio::io_context* io = runtime.io();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(runtime.io(), io);
  EXPECT_EQ(runtime.factory(), &none);
  EXPECT_EQ(builds, 1);
  std::promise<std::string> ran;
  asio::post(*io, [&] { ran.set_value("ran"); });
  EXPECT_EQ(ran.get_future().get(), "ran");
  EXPECT_EQ(runtime_threads(), before + kRuntimeThreads);
}

TEST(Runtime, FailedBuildLogsOnceAndIsNeverRetried) {
  log::CaptureLog log("error");
  const std::size_t before = runtime_threads();
  int builds = 0;
  detail::RuntimeOnce runtime([&](asio::io_context&) -> Result<PeerFactory*> {
    ++builds;
    return fail("no threads today");
  });
  EXPECT_EQ(runtime.io(), nullptr);
  EXPECT_EQ(runtime.io(), nullptr);
  EXPECT_EQ(runtime.factory(), nullptr);
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(log.sink->lines(), std::vector<std::string>{
                                   "ERROR qmz_common::webrtc failed to build the WebRTC I/O runtime: no threads today"});
  EXPECT_EQ(runtime_threads(), before);
  // The process without a runtime spawns nothing.
  ScopedRuntime absent(runtime);
  EXPECT_FALSE(spawn_on_runtime([]() -> Task<void> { co_return; }()));
  // Without a runtime a held send permit goes back at once.
  auto gate = std::make_shared<AsyncSemaphore>(0);
  release_send_permit(nullptr, gate, 1);
  EXPECT_EQ(gate->available(), 1u);
}

}  // namespace
}  // namespace qmz_common::webrtc
