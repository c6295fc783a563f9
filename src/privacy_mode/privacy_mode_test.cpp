#include "src/privacy_mode/privacy_mode.h"

#include <gtest/gtest.h>

#include "libs/qmz_common/src/config/config_test_support.h"
#include "libs/qmz_common/src/config/options.h"

namespace libvantorel::privacy_mode {
namespace {

TEST(PrivacyMode, FindsTheImplementationKeyOfAnOptionMap) {
  EXPECT_EQ(find_privacy_mode_impl_key({{"privacy-mode-impl-key", "x"}, {"a", "b"}}), "x");
  EXPECT_EQ(find_privacy_mode_impl_key({{"privacy-mode-impl-key", ""}}), "");
  EXPECT_EQ(find_privacy_mode_impl_key({{"Privacy-mode-impl-key", "x"}}), std::nullopt);
}

class PrivacyModeSlot : public qmz_common::config::testing::ConfigStoreTest {};

// Without a registered implementation there is never a current one.
TEST_F(PrivacyModeSlot, WithoutImplementationsNothingIsCurrent) {
  ASSERT_TRUE(qmz_common::config::set_option("privacy-mode-impl-key", "privacy_mode_impl_macos"));
  EXPECT_TRUE(PRIVACY_MODE_REGISTRY().empty());
  switch_privacy_mode_impl("privacy_mode_impl_macos");
  switch_privacy_mode_impl("unknown");
  EXPECT_EQ(turn_off_current_privacy_mode(0, PrivacyModeState::make<"OffByPeer">()), std::nullopt);
}

}  // namespace
}  // namespace libvantorel::privacy_mode
