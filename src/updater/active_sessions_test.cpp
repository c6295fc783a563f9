#include "src/updater/active_sessions.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace libvantorel::updater {
namespace {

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

TEST(WhoUserNames, FirstWordOfEachLine) {
  EXPECT_EQ(who_user_names("alice    console  Dec 26 10:00\r\nbob ttys001\n\n   \ncarol\tx"),
            (std::vector<std::string>{"alice", "bob", "carol"}));
  EXPECT_EQ(who_user_names(""), std::vector<std::string>{});
}

// A fake system: who's output, each name's id, and the users launchctl knows.
struct FakeSystem {
  std::optional<std::string> who;
  std::map<std::string, std::string> ids;
  std::vector<std::uint32_t> gui;
  std::string console;
  std::vector<std::string> calls;

  std::vector<std::uint32_t> uids() {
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
  for (auto& c : cases) EXPECT_EQ(c.sys.uids(), c.want) << c.what;
}

TEST(GuiUserUids, LoginWindowNeedsNoLaunchctl) {
  FakeSystem sys{.who = "", .console = "0"};
  EXPECT_EQ(sys.uids(), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(sys.calls, (std::vector<std::string>{"/usr/bin/who"}));
}

}  // namespace
}  // namespace libvantorel::updater
