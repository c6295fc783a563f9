#include "libs/qmz_common/src/ipc_stream/ipc_stream.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "libs/port/socket/socket.h"

namespace qmz_common {
namespace {

using namespace std::chrono_literals;

// One end as a stream on the test's runtime, the other as a plain descriptor the
// test writes raw bytes to.
struct Pair {
  Pair() {
    auto fds = port::unix_stream_pair();
    EXPECT_TRUE(fds);
    stream.emplace(std::move(*IpcStream::adopt(runtime.get_executor(), std::move((*fds)[0]))));
    raw = std::move((*fds)[1]);
  }
  void write_raw(std::string_view bytes) {
    ASSERT_EQ(::send(raw.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  std::string read_raw() {
    char buf[256];
    const ssize_t n = ::recv(raw.get(), buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  template <class T>
  T run(Task<T> task) {
    return qmz_common::block_on(runtime, std::move(task));
  }
  Result<std::string> next() {
    auto r = run(stream->next_frame());
    if (!r) return std::unexpected(r.error());
    return std::string(r->view());
  }
  Result<std::string> next_until(SteadyClock::time_point deadline) {
    auto r = run(stream->next_frame_until(deadline));
    if (!r) return std::unexpected(r.error());
    return std::string(r->view());
  }

  asio::io_context runtime{1};
  std::optional<IpcStream> stream;
  port::UniqueFd raw;
};

std::string frame(std::string_view payload) {
  BytesMut out;
  EXPECT_TRUE(BytesCodec().encode_frame(
      {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}, out));
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

TEST(IpcStream, SendWritesOneFrame) {
  Pair p;
  const std::string text = R"({"t":"SyncConfig","c":null})";
  ASSERT_TRUE(p.run(p.stream->send_frame(text)));
  const std::string got = p.read_raw();
  ASSERT_EQ(got.size(), 28u);
  EXPECT_EQ(static_cast<unsigned char>(got[0]), 108);
  EXPECT_EQ(got.substr(1), text);
}

TEST(IpcStream, FramesAreSplitAndJoinedAsTheyArrive) {
  Pair p;
  // Two frames in one write: two reads, one each; an empty frame is a frame.
  p.write_raw(frame("first") + frame("") + frame("second"));
  EXPECT_EQ(p.next(), "first");
  EXPECT_EQ(p.next(), "");
  EXPECT_EQ(p.next(), "second");

  // A frame arriving byte by byte comes out once, whole.
  const std::string big(70000, 'x');
  const std::string bytes = frame(big);
  std::thread writer([&] {
    for (std::size_t i = 0; i < bytes.size();) {
      const std::size_t n = i < 8 ? 1 : 9000;
      const auto part = std::string_view(bytes).substr(i, n);
      ::send(p.raw.get(), part.data(), part.size(), MSG_NOSIGNAL);
      i += part.size();
      std::this_thread::sleep_for(1ms);
    }
  });
  auto got = p.next();
  writer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, big);
}

TEST(IpcStream, EndOfStreamIsResetByThePeerForEver) {
  struct Case {
    const char* name;
    std::string before_close;
    const char* first_error;
  } cases[] = {
      {"closed between frames", "", "reset by the peer"},
      {"closed inside a header", std::string("\x01", 1), "bytes remaining on stream"},
      {"closed inside a body", frame("hello").substr(0, 3), "bytes remaining on stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    if (!c.before_close.empty()) p.write_raw(c.before_close);
    p.raw.reset();
    auto first = p.next();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), c.first_error);
    for (int i = 0; i < 2; ++i) {
      auto later = p.next();
      ASSERT_FALSE(later);
      EXPECT_EQ(later.error().message(), "reset by the peer");
      EXPECT_EQ(later.error().kind(), ErrorKind::ConnectionReset);
    }
  }
}

TEST(IpcStream, DeadlineNeverLosesBytes) {
  Pair p;
  const std::string bytes = frame(std::string(300, 'a'));
  p.write_raw(bytes.substr(0, 100));
  const auto start = SteadyClock::now();
  auto r = p.next_until(SteadyClock::now() + 50ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "deadline has elapsed");
  EXPECT_GE(SteadyClock::now() - start, 50ms);
  // The rest arrives after the deadline: the next read continues the frame.
  p.write_raw(bytes.substr(100));
  EXPECT_EQ(p.next(), std::string(300, 'a'));
}

TEST(IpcStream, AnEnclosingTimeOutEndsAReadWithALaterDeadline) {
  Pair p;
  p.write_raw(frame("abc").substr(0, 2));
  const auto start = SteadyClock::now();
  auto r = p.run(timeout_after_ms(p.stream->next_frame_until(SteadyClock::now() + 10s), 50));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "deadline has elapsed");
  EXPECT_LT(SteadyClock::now() - start, 5s);
  // Nothing was lost: the frame goes on where it stopped.
  p.write_raw(frame("abc").substr(2));
  EXPECT_EQ(p.next(), "abc");
}

TEST(IpcStream, ArrivedFrameIsReturnedEvenPastTheDeadline) {
  Pair p;
  // Still in the socket when the deadline has already passed.
  p.write_raw(frame("late but here"));
  EXPECT_EQ(p.next_until(SteadyClock::now()), "late but here");
  // Already in the read buffer.
  p.write_raw(frame("one") + frame("two"));
  EXPECT_EQ(p.next(), "one");
  EXPECT_EQ(p.next_until(SteadyClock::now() - 1s), "two");
  // Nothing at all: the time-out at once.
  auto r = p.next_until(SteadyClock::now());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::TimedOut);
}

TEST(IpcStream, WriteToClosedPeerIsAnErrorNotASignal) {
  Pair p;
  p.raw.reset();
  auto r = p.run(p.stream->send_frame(std::string_view("x")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::BrokenPipe);
}

TEST(IpcStream, OverlongPayloadWritesNothing) {
  Pair p;
  const std::size_t n = BytesCodec::kLargestPayload + 1;
  // Address space only: the codec refuses on the length without reading.
  void* big = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(big, MAP_FAILED);
  auto r = p.run(p.stream->send_frame({static_cast<const std::uint8_t*>(big), n}));
  ::munmap(big, n);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Overflow");
  ASSERT_TRUE(p.run(p.stream->send_frame(std::string_view("ok"))));
  EXPECT_EQ(p.read_raw(), frame("ok"));
}

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantorel-ipc-stream-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
};

TEST_F(ConnectTest, FailsAtOnceWithTheSystemsError) {
  const std::string unbound = dir + "/bound-not-listening";
  auto fd = port::unix_stream_socket();
  ASSERT_TRUE(fd);
  ASSERT_TRUE(port::bind_unix(fd->get(), unbound));
  struct Case {
    std::string path;
    ErrorKind kind;
  } cases[] = {
      {dir + "/missing", ErrorKind::NotFound},
      {unbound, ErrorKind::ConnectionRefused},
      {dir + "/" + std::string(120, 'p'), ErrorKind::InvalidInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto start = SteadyClock::now();
    auto r = block_on(poll_timeout_ipc_connect(c.path, 5000));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
    EXPECT_LT(SteadyClock::now() - start, 1s);
  }
}

TEST_F(ConnectTest, ConnectsToAListenerEvenWithNoTimeLeft) {
  const std::string path = dir + "/listening";
  auto listener = port::unix_stream_socket();
  ASSERT_TRUE(listener);
  ASSERT_TRUE(port::bind_unix(listener->get(), path));
  ASSERT_TRUE(port::listen_on(listener->get(), 8));
  auto task = [&]() -> Task<Result<>> {
    auto stream = co_await poll_timeout_ipc_connect(path, 0);
    if (!stream) co_return std::unexpected(stream.error());
    co_return co_await stream->send_frame(std::string_view("hi"));
  };
  ASSERT_TRUE(block_on(task()));
  auto accepted = port::accept_connection(listener->get());
  ASSERT_TRUE(accepted);
  char buf[8];
  EXPECT_EQ(::recv(accepted->get(), buf, sizeof buf, MSG_DONTWAIT), 3);
}

}  // namespace
}  // namespace qmz_common
