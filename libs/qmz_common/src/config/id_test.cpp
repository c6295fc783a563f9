/*
 * Checks the id sources separately and then through generate_id. The MAC helpers run on fixed
 * lists and addresses, so their results do not depend on the machine. The fixture tests use the
 * real host name and link-layer list, and work out the expected id from the same source.
 */
#include "libs/qmz_common/src/config/id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "libs/qmz_common/src/config/app_name.h"
#include "libs/qmz_common/src/config/test_support.h"

namespace qmz_common::config {
namespace {

using Entry = port::LinkLayerAddress;
using B = std::vector<std::uint8_t>;

// Each case gives a list and the address expected from it. Together they show that list order
// decides, that zero addresses and lengths of 0, 4, 8 or 16 bytes are skipped, and that the
// interface name plays no part.
TEST(FirstMacAddress, TheFirstSixByteHardwareAddress) {
  const B zero(6, 0);
  const B a{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  const B b{0xaa, 0xbb, 0xff, 0x33, 0x44, 0x55};
  struct Case {
    const char* name;
    std::vector<Entry> list;
    std::optional<B> want;
  } cases[] = {
      {"in list order", {{"en0", a}, {"en1", b}}, a},
      {"zero address passed over", {{"lo0", zero}, {"en1", b}}, b},
      {"only zero addresses", {{"lo0", zero}, {"gif0", zero}}, std::nullopt},
      {"no address", {{"utun0", {}}, {"en0", a}}, a},
      // Linux names of six characters and more: the name does not limit the address.
      {"predictable name", {{"lo", zero}, {"enp0s3", a}, {"wlp2s0", b}}, a},
      {"long name", {{"enx001122334455", b}, {"eth0", a}}, b},
      {"name of fifteen characters", {{"br-0123456789ab", a}}, a},
      {"not a six-byte address", {{"sit0", B{1, 2, 3, 4}}, {"ib0", B(8, 7)}, {"eth1", b}}, b},
      {"no six-byte address", {{"ip6tnl0", B(16, 0)}, {"gre0", B{1, 2, 3, 4}}}, std::nullopt},
      {"empty list", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = first_mac_address(c.list);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) EXPECT_TRUE(std::ranges::equal(*got, *c.want));
  }
}

// In the first address 0x22 masks to 2, giving 2 * 16777216 + 51 * 65536 + 68 * 256 + 85 =
// 36914261. In the second, 0xff masks to 31, and the first two bytes differ without having any
// effect.
TEST(MacIdNumber, TwentyNineBitsOfTheLastFourBytes) {
  EXPECT_EQ(mac_id_number({0x00, 0x11, 0x22, 0x33, 0x44, 0x55}), 36914261u);
  EXPECT_EQ(mac_id_number({0xaa, 0xbb, 0xff, 0x33, 0x44, 0x55}), 523453525u);
}

class DeviceId : public testing::TempHome {
 protected:
  void TearDown() override {
    // The settings map is shared by the whole process, so a host name setting left behind would
    // change the ids in later tests.
    BUILTIN_SETTINGS().write([](SettingsMap& m) noexcept { m.erase("allow-hostname-as-id"); });
    TempHome::TearDown();
  }
};

TEST_F(DeviceId, BrandNamesDrawTenDigitNumbers) {
  APP_NAME().set("q8Molk");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = *generate_id();
    ASSERT_TRUE(std::regex_match(id, std::regex("1[0-9]{9}"))) << id;
    seen.insert(id);
  }
  // Two equal draws among 200 from a thousand million values are very unlikely, and the margin of
  // ten keeps chance from failing the test. A constant or barely varying source would still be
  // caught.
  EXPECT_GT(seen.size(), 190u);
  EXPECT_EQ(sink_->count("Generated id"), 0u);
}

TEST_F(DeviceId, OtherNamesUseTheFirstMacAddress) {
  APP_NAME().set("Vantorel");
  auto list = port::link_layer_addresses();
  ASSERT_TRUE(list);
  auto mac = first_mac_address(*list);
  auto id = generate_id_number();
  // Both sides must agree on whether an address exists before the test may skip, so a machine
  // without one still checks the empty result.
  ASSERT_EQ(id.has_value(), mac.has_value());
  if (!mac) GTEST_SKIP() << "no usable link-layer address on this machine";
  EXPECT_EQ(*id, std::to_string(mac_id_number(*mac)));
  EXPECT_EQ(sink_->count("INFO qmz_common::config Generated id " + *id), 1u);
}

TEST_F(DeviceId, TheHostNameWhenTheBuildAllowsIt) {
  BUILTIN_SETTINGS().write([](SettingsMap& m) noexcept { m["allow-hostname-as-id"] = "Y"; });
  std::string want = *port::host_name();
  std::ranges::replace(want, ' ', '-');
  EXPECT_EQ(generate_id(), want);
  // Only a capital "Y" enables the host name; with "y" the id is a drawn number again.
  BUILTIN_SETTINGS().write([](SettingsMap& m) noexcept { m["allow-hostname-as-id"] = "y"; });
  EXPECT_TRUE(std::regex_match(*generate_id(), std::regex("1[0-9]{9}")));
}

}  // namespace
}  // namespace qmz_common::config
