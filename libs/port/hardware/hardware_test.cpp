/*
 * Checks the hardware queries against whatever machine runs the test, so it asserts plausible
 * bounds instead of fixed values.
 */
#include "libs/port/hardware/hardware.h"

#include <gtest/gtest.h>

namespace port {
namespace {

TEST(Hardware, ThisMachine) {
  const auto cpus = processors();
  ASSERT_FALSE(cpus.empty());
  EXPECT_FALSE(cpus.front().brand.empty());
  auto cores = physical_core_count();
  // Core ids, a default route and a hardware address may all be absent, for instance in a
  // container, so these results are checked only when present.
  if (cores) {
    EXPECT_GE(*cores, 1u);
    EXPECT_LE(*cores, cpus.size());
  }
  if (auto iface = default_interface()) {
    auto mac = interface_mac_address(*iface);
    if (mac) {
      EXPECT_EQ(mac->size(), 17u);
    }
  }
  EXPECT_FALSE(interface_mac_address("../etc"));
  EXPECT_FALSE(interface_mac_address("no-such-interface"));
}

}  // namespace
}  // namespace port
