/*
 * Checks UUID parsing against fixed texts, the replaceable identity source against a temporary
 * file, and the interface list against the running system. The last test therefore needs a
 * loopback interface.
 */
#include "libs/port/machine/machine.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "libs/port/fake_desktop/seams.h"

namespace port {
namespace {

// The refused texts cover empty input, a wrong length, a wrong separator and a digit outside the
// hexadecimal range.
TEST(CanonicalUuid, AcceptsUuidAndMachineIdForms) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"4c4c4544-0042-3510-8052-b4c04f4e4d32\n", "4C4C4544-0042-3510-8052-B4C04F4E4D32"},
      {"  4C4C4544-0042-3510-8052-B4C04F4E4D32  ", "4C4C4544-0042-3510-8052-B4C04F4E4D32"},
      {"3d1219c7c4c5404aaa1f6d2a48adfda4\n", "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4"},
      {"", nullptr},
      {"uninitialized\n", nullptr},
      {"4c4c4544-0042-3510-8052_b4c04f4e4d32", nullptr},
      {"3d1219c7c4c5404aaa1f6d2a48adfdaz", nullptr},
      {"3d1219c7c4c5404aaa1f6d2a48adfda", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = canonical_uuid(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(PlatformUuid, TestSourceReplacesTheSystemSources) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/port-machine-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/id";
  std::ofstream(file) << "00112233445566778899aabbccddeeff\n";
  set_platform_uuid_source_for_tests(file);
  auto got = platform_uuid();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "00112233-4455-6677-8899-AABBCCDDEEFF");

  ::unlink(file.c_str());
  // Fails only if the source is read on each call; a remembered UUID would still be returned here.
  EXPECT_FALSE(platform_uuid().has_value());
  ::rmdir(dir);
  // The source outlasts this test, so later tests in the process would otherwise be pointed at the
  // deleted file.
  set_platform_uuid_source_for_tests(std::nullopt);
}

TEST(LinkLayerAddresses, ListsTheLoopbackInterface) {
  auto list = link_layer_addresses();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  bool loopback = false;
  // Linux reports the loopback hardware address as six zero bytes.
  for (const auto& entry : *list)
    if (entry.interface_name == "lo") loopback = entry.address == std::vector<std::uint8_t>(6, 0);
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace port
