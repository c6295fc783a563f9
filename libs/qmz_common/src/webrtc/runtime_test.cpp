#include "libs/qmz_common/src/webrtc/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "libs/port/thread/thread.h"
#include "libs/qmz_common/src/log/capture_sink.h"
#include "libs/qmz_common/src/webrtc/stream.h"

namespace qmz_common::webrtc {
namespace {

std::size_t runtime_threads() {
  const auto names = port::thread_names();
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), kRuntimeThreadName));
}

// Each test case runs in a process of its own (CTest), so each sees the first build.
TEST(Runtime, TwoNamedThreadsBuiltOnce) {
  EXPECT_EQ(runtime_threads(), 0u);
  asio::io_context* io = WEBRTC_IO_RUNTIME();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(WEBRTC_IO_RUNTIME(), io);
  std::promise<std::string> ran;
  ASSERT_TRUE(spawn_on_runtime([](std::promise<std::string>& p) -> Task<void> {
    p.set_value("ran");
    co_return;
  }(ran)));
  EXPECT_EQ(ran.get_future().get(), "ran");
  EXPECT_EQ(runtime_threads(), kRuntimeThreads);
}

TEST(Runtime, FailedBuildLogsOnceAndIsNeverRetried) {
  log::CaptureLog log("error");
  fail_first_runtime_build("no threads today");
  EXPECT_EQ(WEBRTC_IO_RUNTIME(), nullptr);
  EXPECT_EQ(WEBRTC_IO_RUNTIME(), nullptr);
  EXPECT_FALSE(spawn_on_runtime([]() -> Task<void> { co_return; }()));
  EXPECT_EQ(log.sink->lines(), std::vector<std::string>{
                                   "ERROR qmz_common::webrtc failed to build the WebRTC I/O runtime: no threads today"});
  EXPECT_EQ(runtime_threads(), 0u);
  // Without a runtime a held send permit goes back at once.
  auto gate = std::make_shared<AsyncSemaphore>(0);
  release_send_permit(nullptr, gate, 1);
  EXPECT_EQ(gate->available(), 1u);
}

}  // namespace
}  // namespace qmz_common::webrtc
