/*
 * Tests the finding of users and the exchange with a session process without touching the real
 * system. FakeSystem stands in for who, id and launchctl through the CommandRunner argument and
 * records the commands it is given. For the exchange, ask runs ask_session_process on one end of a
 * socket pair while a thread writes a prepared Answer to the other, and it also measures the time
 * taken. query_active_connections and the blocking wrapper are not exercised here.
 */
#include "src/updater/active_sessions.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "libs/port/socket/socket.h"

namespace libvantorel::updater {
namespace {

// Covers both sides of the 32-bit limit, the single permitted plus sign, and text such as an error
// message from id, which must give none rather than a partial number.
TEST(ParseUserId, Table) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> id;
  } cases[] = {
      {"501\n", 501},       {"  0 ", 0},        {"+7", 7},          {"4294967295", 4294967295u},
      {"4294967296", {}},   {"", {}},           {"+", {}},          {"++7", {}},
      {"-1", {}},           {"5 01", {}},       {"0x10", {}},       {"id: x: no such user\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_user_id(c.text), c.id) << c.text;
}

// One input mixes a CRLF ending, an empty line, a line of blanks, a tab as separator and a last
// line without a newline.
TEST(WhoUserNames, FirstWordOfEachLine) {
  EXPECT_EQ(who_user_names("alice    console  Dec 26 10:00\r\nbob ttys001\n\n   \ncarol\tx"),
            (std::vector<std::string>{"alice", "bob", "carol"}));
  EXPECT_EQ(who_user_names(""), std::vector<std::string>{});
}

// A fake system: who's output, each name's id, and the users launchctl knows.
struct FakeSystem {
  // None makes who fail to start, which is different from an empty text, where it runs and lists
  // nobody.
  std::optional<std::string> who;
  std::map<std::string, std::string> ids;
  std::vector<std::uint32_t> gui;
  std::string console;
  // Each command in the order it was run, its arguments joined by single spaces.
  std::vector<std::string> calls;

  std::vector<std::uint32_t> uids() {
    // The runner captures this object, so it is used only within the call below. Any program other
    // than who and id is answered as launchctl.
    CommandRunner run = [this](const std::vector<std::string>& argv) -> std::optional<port::CommandOutput> {
      std::string call;
      for (const auto& a : argv) call += (call.empty() ? "" : " ") + a;
      calls.push_back(call);
      port::CommandOutput out;
      if (argv[0] == "/usr/bin/who") {
        if (!who) return std::nullopt;
        out.out = *who;
      } else if (argv[0] == "/usr/bin/id") {
        auto it = ids.find(argv[2]);
        if (it == ids.end()) {
          // An unknown name yields a failure status and empty output; the empty output is what
          // makes gui_user_uids skip it.
          out.status = {true, 1};
        } else {
          out.out = it->second;
        }
      } else {
        bool known = false;
        for (auto u : gui) known = known || argv[2] == "gui/" + std::to_string(u);
        out.status = {true, known ? 0 : 113};
      }
      return out;
    };
    return gui_user_uids(run, [this] { return console; });
  }
};

// Results are not cached between lines: three lines for bob cost three id and three launchctl
// calls, and only the final set reduces them to one uid.
TEST(GuiUserUids, RepeatedUserExaminedPerLineListedOnce) {
  FakeSystem sys{.who = "bob console\nbob ttys001\nbob ttys002\n", .ids = {{"bob", "502\n"}}, .gui = {502}};
  EXPECT_EQ(sys.uids(), (std::vector<std::uint32_t>{502}));
  EXPECT_EQ(sys.calls, (std::vector<std::string>{"/usr/bin/who", "/usr/bin/id -u bob", "/bin/launchctl print gui/502",
                                                 "/usr/bin/id -u bob", "/bin/launchctl print gui/502",
                                                 "/usr/bin/id -u bob", "/bin/launchctl print gui/502"}));
}

TEST(GuiUserUids, Table) {
  struct Case {
    const char* what;
    FakeSystem sys;
    std::vector<std::uint32_t> want;
  } cases[] = {
      {"nobody, console root", {.who = "", .console = "0"}, {0}},
      {"nothing readable", {.who = std::nullopt, .console = ""}, {0}},
      {"remote shell left out", {.who = "ssh pts/0\nann console\n", .ids = {{"ssh", "600"}, {"ann", "501"}}, .gui = {501}, .console = "501"}, {501}},
      {"unknown name skipped", {.who = "ghost x\nann y\n", .ids = {{"ann", "501"}}, .gui = {501}}, {501}},
      {"console user added, sorted", {.who = "zed x\n", .ids = {{"zed", "700"}}, .gui = {700, 501}, .console = "501"}, {501, 700}},
      {"console user without gui left out", {.who = "", .console = "501"}, {0}},
      {"login window beside a user", {.who = "ann x\n", .ids = {{"ann", "501"}}, .gui = {501}, .console = "0"}, {0, 501}},
  };
  // The cases are not const because uids() appends to the call record of its system.
  for (auto& c : cases) EXPECT_EQ(c.sys.uids(), c.want) << c.what;
}

TEST(GuiUserUids, LoginWindowNeedsNoLaunchctl) {
  FakeSystem sys{.who = "", .console = "0"};
  EXPECT_EQ(sys.uids(), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(sys.calls, (std::vector<std::string>{"/usr/bin/who"}));
}

std::string frame(std::string_view payload) {
  qmz_common::BytesMut out;
  EXPECT_TRUE(qmz_common::BytesCodec().encode_frame(
      {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}, out));
  // Built from pointer and length, since the encoded frame is binary and may contain zero bytes.
  return {reinterpret_cast<const char*>(out.data()), out.size()};
}

// One session process's answer: what it writes on its end of a connected pair (from a
// thread of its own, so it may write more than the socket holds) and whether it then
// hangs up.
struct Answer {
  std::string bytes;
  bool hang_up = false;
};

struct Asked {
  Result<bool> answer;
  std::chrono::steady_clock::duration took;
};

// Gives the answer to a request made for uid 7, the number that the expected messages carry.
Asked ask(const Answer& peer) {
  boost::asio::io_context runtime{1};
  auto fds = port::unix_stream_pair();
  EXPECT_TRUE(fds);
  auto stream = qmz_common::IpcStream::adopt(runtime.get_executor(), std::move((*fds)[0]));
  std::optional<ipc::IpcConnection> connection;
  connection.emplace(std::move(*stream), "");
  // The peer end is made blocking next, so that a large send waits for room; in non-blocking mode
  // a full socket would end the writer's loop early.
  port::UniqueFd raw = std::move((*fds)[1]);
  ::fcntl(raw.get(), F_SETFL, ::fcntl(raw.get(), F_GETFL) & ~O_NONBLOCK);
  std::thread writer([&] {
    std::string_view rest = peer.bytes;
    while (!rest.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
      // SIGPIPE that would end the test process.
      const ssize_t n = ::send(raw.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;  // our end went away
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Shutting down the write side shows the reader an end of stream. Without it the descriptor
    // stays open until ask returns, so a quiet peer looks silent rather than gone.
    if (peer.hang_up) ::shutdown(raw.get(), SHUT_WR);
  });
  const auto started = std::chrono::steady_clock::now();
  Asked asked{qmz_common::block_on(runtime, ask_session_process(*connection, 7)), {}};
  asked.took = std::chrono::steady_clock::now() - started;
  // This has to come before the join: after a refused frame of 8 MiB the writer may be blocked in
  // send, and closing our end is what makes that call return.
  connection.reset();  // ends a writer that is still sending
  writer.join();
  return asked;
}

TEST(AskSessionProcess, AnswersReadAsThePartsSay) {
  const std::string idle = R"({"t":"HasNoActiveConns","c":true})";
  // Trailing spaces are valid JSON white space, so the payload reaches an exact size and still
  // reads as idle: the text has 33 characters, and a size of 65536 adds 65503 spaces.
  const auto padded = [&](std::size_t size) { return idle + std::string(size - idle.size(), ' '); };
  struct Case {
    const char* what;
    Answer peer;
    Result<bool> want;
  } cases[] = {
      {"idle", {frame(idle)}, true},
      {"busy", {frame(R"({"t":"HasNoActiveConns","c":false})")}, false},
      {"no payload", {frame(R"({"t":"HasNoActiveConns","c":null})")},
       qmz_common::fail("unexpected active-connection IPC response for uid 7")},
      {"another message", {frame(R"({"t":"SyncConfig","c":null})")},
       qmz_common::fail("unexpected active-connection IPC response for uid 7")},
      {"hangs up", {"", true}, qmz_common::fail("active-connection IPC closed for uid 7")},
      {"hangs up inside a frame", {frame(idle).substr(0, 9), true},
       qmz_common::fail("active-connection IPC failed for uid 7: bytes remaining on stream")},
      {"unreadable", {frame("{\"t\":"), true},
       qmz_common::fail("active-connection IPC failed for uid 7: the reply is not a readable message")},
      {"largest answer taken", {frame(padded(64 * 1024))}, true},
      {"one byte more refused at its header", {frame(padded(64 * 1024 + 1))},
       qmz_common::fail("active-connection IPC failed for uid 7: Too big packet")},
      {"eight MiB refused at its header", {frame(padded(8 << 20))},
       qmz_common::fail("active-connection IPC failed for uid 7: Too big packet")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Asked asked = ask(c.peer);
    // Asserted first because the branches below dereference either the value or the error of both
    // results.
    ASSERT_EQ(asked.answer.has_value(), c.want.has_value())
        << (asked.answer ? "an answer" : asked.answer.error().message());
    if (c.want) {
      EXPECT_EQ(*asked.answer, *c.want);
    } else {
      EXPECT_EQ(asked.answer.error().message(), c.want.error().message());
    }
    // Below the 1000 ms wait, so the outcome came from what the peer did and not from the
    // deadline.
    EXPECT_LT(asked.took, std::chrono::milliseconds(900));
  }
}

TEST(AskSessionProcess, SilenceEndsWithTheWait) {
  // An empty Answer sends nothing and does not hang up, which leaves the deadline as the only way
  // out.
  const Asked asked = ask({});
  ASSERT_FALSE(asked.answer);
  EXPECT_EQ(asked.answer.error().message(), "active-connection IPC failed for uid 7: deadline has elapsed");
  // The lower bound sits 10 ms under the nominal wait to allow for timer rounding; the upper one
  // leaves room for a slow machine.
  EXPECT_GE(asked.took, std::chrono::milliseconds(990));
  EXPECT_LT(asked.took, std::chrono::milliseconds(1500));
}

}  // namespace
}  // namespace libvantorel::updater
