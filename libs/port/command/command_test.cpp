#include "libs/port/command/command.h"

#include <gtest/gtest.h>

namespace port {
namespace {

TEST(Command, CapturesBothStreamsAndTheStatus) {
  auto r = run_captured({"/bin/sh", "-c", "printf out; printf err >&2; exit 3"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_FALSE(r->status.success());
  EXPECT_EQ(r->status.to_string(), "exit status: 3");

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
  EXPECT_FALSE(run_captured({"sh", "-c", "true"}));
  EXPECT_FALSE(run_inherited({}));
  EXPECT_TRUE(run_inherited({"/bin/true"}).value().success());
}

}  // namespace
}  // namespace port
