/*
 * Checks the command runner against real programs: captured output and status, the refusal of
 * relative paths, and the state of a detached process. Since spawn_detached returns no pid, its
 * test scans /proc for an exact command line and then inspects the group, descriptors and
 * parentage of the process it finds.
 */
#include "libs/port/command/command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace port {
namespace {

TEST(Command, CapturesBothStreamsAndTheStatus) {
  auto r = run_captured({"/bin/sh", "-c", "printf out; printf err >&2; exit 3"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_FALSE(r->status.success());
  EXPECT_EQ(r->status.to_string(), "exit status: 3");

  // $$ is the shell's own pid, so the shell kills itself and the status carries the signal's
  // number.
  auto killed = run_captured({"/bin/sh", "-c", "kill -9 $$"});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->status.to_string(), "signal: 9");

  // More than a pipe holds, on both streams at once.
  auto big = run_captured({"/bin/sh", "-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2"});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->out.size(), 300000u);
  EXPECT_EQ(big->err.size(), 200000u);
  EXPECT_TRUE(big->status.success());
}

TEST(Command, ProgramsAreRunByAbsolutePathOnly) {
  auto missing = run_captured({"/no/such/program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "/no/such/program: No such file or directory");
  // Refused before anything is spawned, as PATH is not searched.
  EXPECT_FALSE(run_captured({"sh", "-c", "true"}));
  EXPECT_FALSE(run_inherited({}));
  EXPECT_TRUE(run_inherited({"/bin/true"}).value().success());
}

}  // namespace
}  // namespace port

namespace port {
namespace {

// The pid of the running process with exactly these arguments, or 0.
pid_t find_process(const std::string& cmdline) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only the all-digit entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(entry.path() / "cmdline");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // cmdline ends each argument with a null byte, so the text compared must contain those bytes
    // too.
    if (text == cmdline) return static_cast<pid_t>(std::stoi(name));
  }
  return 0;
}

TEST(SpawnDetached, OwnGroupNullStreamsNoOtherDescriptorsNotOurChild) {
  int inherited[2];
  ASSERT_EQ(::pipe(inherited), 0);  // not close-on-exec: must not reach the program
  ASSERT_TRUE(spawn_detached({"/bin/sleep", "7.25"}).has_value());
  pid_t pid = 0;
  // Up to 200 tries with 10 ms between them, so about two seconds of sleeping at most.
  for (int i = 0; i < 200 && !pid; ++i) {
    // The length keeps the embedded nulls: 10 + 1 + 4 + 1 = 16. The literal is split because \0
    // followed by 7 would be read as one octal escape.
    pid = find_process(std::string("/bin/sleep\0" "7.25\0", 16));
    if (!pid) ::usleep(10000);
  }
  ::close(inherited[0]);
  ::close(inherited[1]);
  ASSERT_GT(pid, 0);
  // A group id equal to the pid means the process leads its own group.
  EXPECT_EQ(::getpgid(pid), pid);
  std::vector<std::string> fds;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.push_back(fd.path().filename());
    EXPECT_EQ(std::filesystem::read_symlink(fd.path()), "/dev/null");
  }
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);  // not a child of ours
  ::kill(pid, SIGKILL);
}

TEST(SpawnDetached, ExecFailureIsReported) {
  auto r = spawn_detached({"/nonexistent/program"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "/nonexistent/program: No such file or directory");
  EXPECT_FALSE(spawn_detached({"relative"}).has_value());
}

}  // namespace
}  // namespace port
