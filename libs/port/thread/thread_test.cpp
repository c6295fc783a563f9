#include "libs/port/thread/thread.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <future>

namespace port {
namespace {

TEST(DetachedThread, RunsNamedWithTheStackAsked) {
  std::promise<std::pair<std::string, std::size_t>> seen;
  auto result = seen.get_future();
  ASSERT_TRUE(start_detached_thread("vantorel-auto-update", 2 * 1024 * 1024, [&seen] {
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    pthread_attr_t attr;
    std::size_t stack = 0;
    int detach = 0;
    ::pthread_getattr_np(::pthread_self(), &attr);
    ::pthread_attr_getstacksize(&attr, &stack);
    ::pthread_attr_getdetachstate(&attr, &detach);
    ::pthread_attr_destroy(&attr);
    seen.set_value({std::string(name), detach == PTHREAD_CREATE_DETACHED ? stack : 0});
  }));
  const auto [name, stack] = result.get();
  // Linux keeps 15 bytes of a thread's name.
  EXPECT_EQ(name, "vantorel-auto-u");
  EXPECT_GE(stack, 2u * 1024 * 1024);
  EXPECT_LT(stack, 3u * 1024 * 1024);
}

TEST(DetachedThread, AnImpossibleStackIsTheSystemsError) {
  auto started = start_detached_thread("x", 1, [] {});
  ASSERT_FALSE(started);
  EXPECT_FALSE(started.error().message().empty());
}

}  // namespace
}  // namespace port
