#include "src/ipc/connection_task.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "libs/port/socket/socket.h"
#include "libs/qmz_common/src/config/test_support.h"
#include "libs/qmz_common/src/log/capture_sink.h"
#include "src/ipc/handler_test_support.h"

namespace libvantorel::ipc {
namespace {

namespace asio = boost::asio;

std::string frame(const Data& data) {
  std::string text;
  write_data(data, text);
  qmz_common::BytesMut out;
  EXPECT_TRUE(qmz_common::BytesCodec().encode_frame(
      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, out));
  return {reinterpret_cast<const char*>(out.data()), out.size()};
}

std::string raw_frame(std::string_view text) {
  qmz_common::BytesMut out;
  EXPECT_TRUE(qmz_common::BytesCodec().encode_frame(
      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, out));
  return {reinterpret_cast<const char*>(out.data()), out.size()};
}

struct Outcome {
  std::vector<std::string> log;
  bool peer_saw_end = false;  // the task closed the connection while the peer was open
  std::string peer_received;
};

// Runs the task for `postfix` over a pair: the peer writes `bytes`, optionally
// closes its side, and the task runs until it ends.
Outcome run_task(std::string_view postfix, const std::string& bytes, bool peer_closes) {
  qmz_common::log::CaptureLog log;
  asio::io_context runtime(1);
  auto fds = port::unix_stream_pair();
  port::UniqueFd peer = std::move((*fds)[1]);
  auto stream = qmz_common::IpcStream::adopt(runtime.get_executor(), std::move((*fds)[0]));
  EXPECT_EQ(::send(peer.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
  if (peer_closes) ::shutdown(peer.get(), SHUT_WR);
  bool ended = false;
  asio::co_spawn(runtime, ipc_connection_task(IpcConnection(std::move(*stream), std::string(postfix))),
                 [&](std::exception_ptr e) { ended = !e; });
  runtime.run();
  EXPECT_TRUE(ended);
  Outcome out;
  // The task's own lines; the handler's configuration work logs under other targets.
  for (auto& line : log.sink->lines())
    if (line.find(" libvantorel::ipc ") != std::string::npos) out.log.push_back(std::move(line));
  char buf[256];
  const ssize_t n = ::recv(peer.get(), buf, sizeof buf, MSG_DONTWAIT);
  out.peer_saw_end = n == 0;
  if (n > 0) out.peer_received.assign(buf, static_cast<std::size_t>(n));
  return out;
}

const std::string kSync = frame(Data::make<"SyncConfig">(std::nullopt));
const std::string kSyncWithPayload = frame(Data::make<"SyncConfig">(SyncConfigPayload{}));
const std::string kOptions = frame(Data::make<"Options">(std::nullopt));

TEST(ChannelPolicy, OnlySyncPassesOnTheServiceChannel) {
  for (const Data& data : testing::every_variant()) {
    SCOPED_TRACE(data.name());
    EXPECT_EQ(admitted_on_channel("_service", data), data.is<"SyncConfig">());
    for (std::string_view postfix : {"", "_t", "_uinput_x", "_Service", "_service_"})
      EXPECT_TRUE(admitted_on_channel(postfix, data)) << postfix;
  }
}

// The handler acts on SyncConfig for real: the configuration lives in a temporary HOME.
class IpcConnectionTask : public qmz_common::config::testing::TempHome {};

TEST_F(IpcConnectionTask, ServiceChannelAdmitsOnlySync) {
  // Both forms of SyncConfig are handled and the connection stays open for the next.
  auto synced = run_task("_service", kSyncWithPayload + kSync + kSync, true);
  EXPECT_EQ(synced.log, std::vector<std::string>{
                            "TRACE libvantorel::ipc ipc '_service' connection closed: reset by the peer"});

  auto rejected = run_task("_service", kOptions + kSync, false);
  EXPECT_EQ(rejected.log,
            std::vector<std::string>{fmt::format(
                "WARN libvantorel::ipc Rejected non-sync data on protected _service IPC channel: "
                "postfix=_service, data_kind=Discriminant(11), peer_uid=Some({})",
                ::geteuid())});
  EXPECT_TRUE(rejected.peer_saw_end);
  EXPECT_EQ(rejected.peer_received, "");  // no reply on an ending path

  auto unreadable = run_task("_service", raw_frame("not json") + kSync, false);
  EXPECT_TRUE(unreadable.log.empty());
  EXPECT_TRUE(unreadable.peer_saw_end);
}

TEST_F(IpcConnectionTask, OtherChannelsHandEverythingOver) {
  auto out = run_task("_user", raw_frame("not json") + raw_frame("\xff") + kOptions + kSync, true);
  EXPECT_EQ(out.log, std::vector<std::string>{
                         "TRACE libvantorel::ipc ipc '_user' connection closed: reset by the peer"});
  // A stream that ends inside a frame is the codec's error.
  auto cut = run_task("_user", kOptions.substr(0, 4), true);
  EXPECT_EQ(cut.log, std::vector<std::string>{
                         "TRACE libvantorel::ipc ipc '_user' connection closed: bytes remaining on stream"});
}

}  // namespace
}  // namespace libvantorel::ipc
