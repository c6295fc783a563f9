/*
 * Checks property list parsing, the restart and session rules drawn from it, and the line format
 * shared by the launchctl client and its supervisor. Lists are built in memory from XML fragments,
 * so apart from one missing file the tests touch no disk. Most cases start from a minimal valid
 * job and append the key under test.
 */
#include "libs/port/launchd/job.h"

#include <gtest/gtest.h>

#include "libs/port/launchd/launchd.h"

namespace port::launchd {
namespace {

// Wraps the fragment in the XML header and the outer dictionary, so the cases need to spell out
// only keys and values.
std::string list(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>" + body + "</dict>\n</plist>\n";
}

// The two keys parse_job insists on, with an absolute program path; anything appended to them is
// optional.
const std::string kArgs = "<key>Label</key><string>a.b</string>"
                          "<key>ProgramArguments</key><array><string>/bin/sleep</string><string>9</string></array>";

// Sets each supported key to a value other than its default, so a key that was not read would
// show. The unknown key holds a date, a type the parser has no reader for, to prove that it is
// skipped and not refused.
TEST(Job, KeysOfTheList) {
  auto job = parse_job(list(kArgs + "<key>RunAtLoad</key><true/><key>KeepAlive</key><true/>"
                                    "<key>ThrottleInterval</key><integer>1</integer>"
                                    "<key>WorkingDirectory</key><string>/tmp</string>"
                                    "<key>StandardOutPath</key><string>/o</string>"
                                    "<key>StandardErrorPath</key><string>/e</string>"
                                    "<key>LimitLoadToSessionType</key><array><string>LoginWindow</string>"
                                    "<string>Aqua</string></array><key>Other</key><date>2020-01-01T00:00:00Z</date>"),
                       "x.plist");
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(job->label, "a.b");
  EXPECT_EQ(job->program_arguments, (std::vector<std::string>{"/bin/sleep", "9"}));
  EXPECT_TRUE(job->run_at_load);
  EXPECT_EQ(job->keep_alive, KeepAlive::Always);
  EXPECT_EQ(job->throttle_interval, 1);
  EXPECT_EQ(job->working_directory, "/tmp");
  EXPECT_EQ(job->stdout_path, "/o");
  EXPECT_EQ(job->stderr_path, "/e");
  EXPECT_TRUE(job->allows_session("Aqua"));
  EXPECT_TRUE(job->allows_session("LoginWindow"));
  EXPECT_FALSE(job->allows_session("System"));
  EXPECT_FALSE(job->allows_session("Background"));

  // With only the required keys the defaults hold: a 10 second throttle, every session kind
  // allowed and no restart.
  auto plain = parse_job(list(kArgs), "x.plist");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->throttle_interval, 10);
  EXPECT_TRUE(plain->allows_session("System"));
  EXPECT_FALSE(plain->restarts_after(false, 9));
  // The plain string form has to restrict sessions just as an array of one would.
  auto one = parse_job(list(kArgs + "<key>LimitLoadToSessionType</key><string>Background</string>"), "x");
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->allows_session("Background"));
  EXPECT_FALSE(one->allows_session("Aqua"));
}

// Each row gives a KeepAlive value and the expected restart after exit code 0, exit code 1 and
// death by signal 9. The last two columns agree in every row, since a signal counts as a failure.
TEST(Job, KeepAliveDecidesRestarts) {
  struct Case {
    std::string value;
    bool after_success, after_failure, after_signal;
  };
  const Case cases[] = {
      {"<true/>", true, true, true},
      {"<false/>", false, false, false},
      {"<dict><key>SuccessfulExit</key><false/></dict>", false, true, true},
      {"<dict><key>SuccessfulExit</key><true/></dict>", true, false, false},
      {"<dict/>", false, false, false},
  };
  for (const auto& c : cases) {
    auto job = parse_job(list(kArgs + "<key>KeepAlive</key>" + c.value), "x");
    ASSERT_TRUE(job) << c.value;
    EXPECT_EQ(job->restarts_after(true, 0), c.after_success) << c.value;
    EXPECT_EQ(job->restarts_after(true, 1), c.after_failure) << c.value;
    EXPECT_EQ(job->restarts_after(false, 9), c.after_signal) << c.value;
  }
}

// Each list breaks one rule and the full message is compared. Its "x" prefix is the path argument,
// which shows that parse_job uses the path only for its messages. The integer given for RunAtLoad
// shows that 1 is not taken as true.
TEST(Job, RefusedLists) {
  const std::pair<std::string, std::string> cases[] = {
      {"not a list", "x: not a property list with a dictionary"},
      {list("<key>ProgramArguments</key><array><string>/bin/true</string></array>"), "x: no Label"},
      {list("<key>Label</key><string>a</string>"), "x: no ProgramArguments"},
      {list("<key>Label</key><string>a</string><key>ProgramArguments</key><array><string>true</string></array>"),
       "x: the program must be an absolute path"},
      {list(kArgs + "<key>KeepAlive</key><string>yes</string>"), "x: KeepAlive has the wrong type"},
      {list(kArgs + "<key>RunAtLoad</key><integer>1</integer>"), "x: RunAtLoad has the wrong type"},
  };
  for (const auto& [text, error] : cases) {
    auto job = parse_job(text, "x");
    ASSERT_FALSE(job) << text;
    EXPECT_EQ(job.error().message(), error);
  }
  EXPECT_FALSE(read_job_file("/no/such.plist"));
}

// The third field holds a space, a tab, a backslash followed by "d", and a newline, so it covers
// each escape along with a character that needs none. The empty last field checks that a trailing
// separator is not lost.
TEST(Protocol, FieldsSurviveTheLine) {
  const std::vector<std::string> fields{"bootstrap", "gui/501", "/a b\tc\\d\ne", ""};
  const std::string line = encode_request(fields);
  // The only raw newline must be the final one, since it marks the end of the request.
  ASSERT_EQ(line.find('\n'), line.size() - 1);
  // The newline is cut off first because decode_request expects the line without it.
  EXPECT_EQ(decode_request(std::string_view(line).substr(0, line.size() - 1)), fields);
  EXPECT_TRUE(decode_request("").empty());
}

}  // namespace
}  // namespace port::launchd
