/*
 * Drives an IpcConnection against a raw descriptor at the other end of a socket pair, so the tests
 * decide exactly which bytes arrive and when. Coroutines run to completion one at a time on the
 * runtime inside Pair, which lets a test alternate between writing bytes and reading messages. The
 * last test instead uses a real socket path, under a temporary application name.
 */
#include "src/ipc/connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "libs/port/socket/socket.h"
#include "libs/qmz_common/src/config/app_name.h"
#include "libs/qmz_common/src/config/paths.h"

namespace libvantorel::ipc {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Puts the codec's length header before the payload. For the 27 bytes of the known SyncConfig text
// the header is the single byte 108, which is 27 * 4, so the frame has 28 bytes.
std::string frame(std::string_view payload) {
  qmz_common::BytesMut out;
  EXPECT_TRUE(qmz_common::BytesCodec().encode_frame(
      {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}, out));
  return {reinterpret_cast<const char*>(out.data()), out.size()};
}

// A connection on the test's runtime; the other end is a raw descriptor.
struct Pair {
  Pair() {
    auto fds = port::unix_stream_pair();
    auto stream = qmz_common::IpcStream::adopt(runtime.get_executor(), std::move((*fds)[0]));
    connection.emplace(std::move(*stream), "_test");
    raw = std::move((*fds)[1]);
  }
  void write_raw(std::string_view bytes) {
    // The size check rules out a partial send, which would leave the reader waiting for the rest
    // of a frame. MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
    ASSERT_EQ(::send(raw.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  template <class T>
  T run(Task<T> task) {
    return qmz_common::block_on(runtime, std::move(task));
  }
  // Must be declared before the connection: members are destroyed in reverse order, so the stream
  // goes while its executor's context still exists.
  asio::io_context runtime{1};
  std::optional<IpcConnection> connection;
  port::UniqueFd raw;
};

TEST(IpcConnection, SyncConfigWithoutPayloadIsTheKnownFrame) {
  Pair p;
  ASSERT_TRUE(p.run(ipc_send(*p.connection, Data::make<"SyncConfig">(std::nullopt))));
  char buf[64];
  // No wait is needed: ipc_send has finished, so the bytes are already in the socket buffer.
  const ssize_t n = ::recv(p.raw.get(), buf, sizeof buf, MSG_DONTWAIT);
  ASSERT_EQ(n, 28);
  EXPECT_EQ(static_cast<unsigned char>(buf[0]), 108);
  EXPECT_EQ(std::string(buf + 1, 27), R"({"t":"SyncConfig","c":null})");
}

TEST(IpcConnection, UnreadableFramesAreNoMessageAndTheNextIsRead) {
  Pair p;
  // Four ways to be unreadable: no text, valid JSON that is no message, invalid UTF-8, and an
  // unknown variant. Each gives a successful result holding an empty optional, not an error.
  p.write_raw(frame("") + frame("null") + frame("\xff\xfe") + frame(R"({"t":"Nope"})") +
              frame(R"({"t":"Options","c":null})"));
  for (int i = 0; i < 4; ++i) {
    auto none = p.run(ipc_next(*p.connection));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << i;
  }
  auto options = p.run(ipc_next(*p.connection));
  ASSERT_TRUE(options && *options);
  EXPECT_TRUE((*options)->is<"Options">());
}

TEST(IpcConnection, MessagesRoundTripAndTimeOutsKeepTheConnection) {
  Pair p;
  const auto sent = Data::make<"SecurityConfigError">("the reason");
  std::string text;
  write_data(sent, text);
  const std::string bytes = frame(text) + frame(R"({"t":"Test"})");
  // A complete frame already in the read buffer comes back even with 0 ms.
  p.write_raw(bytes);
  auto first = p.run(ipc_next_timeout(*p.connection, 0));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(*(*first)->get_if<"SecurityConfigError">(), "the reason");
  auto second = p.run(ipc_next_timeout(*p.connection, 0));
  ASSERT_TRUE(second && *second);
  EXPECT_TRUE((*second)->is<"Test">());

  const std::string half = frame(text);
  // The first five bytes cannot complete the frame, so the read times out. The later read succeeds
  // only if those bytes were kept, because just the rest, from offset 5, is sent afterwards.
  p.write_raw(half.substr(0, 5));
  auto timed_out = p.run(ipc_next_timeout(*p.connection, 30));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(), "deadline has elapsed");
  p.write_raw(half.substr(5));
  auto whole = p.run(ipc_next(*p.connection));
  ASSERT_TRUE(whole && *whole);
  EXPECT_TRUE((*whole)->is<"SecurityConfigError">());

  p.raw.reset();
  // Reading again after the end gives the same error, so a closed connection stays closed.
  for (int i = 0; i < 2; ++i) {
    auto closed = p.run(ipc_next(*p.connection));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), "reset by the peer");
  }
}

TEST(IpcConnection, ConnectUsesThePathOfThePostfix) {
  const std::string saved = qmz_common::config::app_name();
  // The process id keeps the socket directory apart from those of other running test processes.
  // The name is global state, so it is put back at the end.
  qmz_common::config::APP_NAME().set("vantorel-conn-test-" + std::to_string(::getpid()));
  const std::string dir = qmz_common::config::ipc_dir_for_uid(::geteuid(), "_t");
  std::filesystem::create_directories(dir);

  // The directory exists but holds no socket. The failure must come well before the 1000 ms limit,
  // which shows that a missing path is not waited for.
  const auto start = qmz_common::SteadyClock::now();
  auto missing = qmz_common::block_on(ipc_connect(1000, "_t"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), qmz_common::ErrorKind::NotFound);
  EXPECT_LT(qmz_common::SteadyClock::now() - start, 500ms);

  auto listener = port::unix_stream_socket();
  ASSERT_TRUE(port::bind_unix(listener->get(), qmz_common::config::ipc_path("_t")));
  // Nothing accepts here: a connect completes as soon as the listener's backlog has room.
  ASSERT_TRUE(port::listen_on(listener->get(), 4));
  auto connect = []() -> Task<Result<std::string>> {
    auto connected = co_await ipc_connect(1000, "_t");
    if (!connected) co_return std::unexpected(connected.error());
    co_return connected->postfix();
  };
  auto postfix = qmz_common::block_on(connect());
  ASSERT_TRUE(postfix) << postfix.error().message();
  EXPECT_EQ(*postfix, "_t");

  std::filesystem::remove_all(dir);
  qmz_common::config::APP_NAME().set(saved);
}

}  // namespace
}  // namespace libvantorel::ipc
