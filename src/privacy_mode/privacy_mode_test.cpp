/*
 * Checks who may turn privacy mode on and off, from the option lookup and the registry up to the
 * process's current implementation. The ownership tests drive a MacPrivacyModeImpl over a stub
 * platform whose call counts show whether a request reached the platform or was settled by the
 * owner id alone. The slot tests go through with_current_privacy_mode and the real platform half
 * over a fake desktop, so they can also see which displays are dark. Throughout, an owner id of 0
 * means that nobody owns the mode.
 */
#include "src/privacy_mode/privacy_mode.h"

#include <gtest/gtest.h>

#include "libs/port/fake_desktop/fake_desktop.h"
#include "libs/qmz_common/src/config/config_test_support.h"
#include "libs/qmz_common/src/config/options.h"
#include "platform/macos/privacy_mode/privacy_mode.h"
#include "src/privacy_mode/mac_privacy_mode.h"

namespace libvantorel::privacy_mode {
namespace {

// The key matches exactly, case included. A key present with an empty value gives "", which
// callers can tell from the nullopt of a missing key.
TEST(PrivacyMode, FindsTheImplementationKeyOfAnOptionMap) {
  EXPECT_EQ(find_privacy_mode_impl_key({{"privacy-mode-impl-key", "x"}, {"a", "b"}}), "x");
  EXPECT_EQ(find_privacy_mode_impl_key({{"privacy-mode-impl-key", ""}}), "");
  EXPECT_EQ(find_privacy_mode_impl_key({{"Privacy-mode-impl-key", "x"}}), std::nullopt);
  EXPECT_EQ(find_privacy_mode_impl_key({{"a", "b"}}), std::nullopt);
}

TEST(PrivacyMode, TheRegistryHoldsExactlyThisPlatformsImplementation) {
  const auto& registry = PRIVACY_MODE_REGISTRY();
  ASSERT_EQ(registry.size(), 1u);
  ASSERT_TRUE(registry.contains("privacy_mode_impl_macos"));
  EXPECT_EQ(registry.at("privacy_mode_impl_macos"), &new_mac_privacy_mode);
  const auto impl = new_mac_privacy_mode("privacy_mode_impl_macos");
  EXPECT_EQ(impl->impl_key(), "privacy_mode_impl_macos");
  EXPECT_EQ(impl->owner_conn_id(), 0);
  EXPECT_FALSE(impl->query_flag());
  EXPECT_TRUE(impl->setup());
}

// A platform half that records its calls and answers as told.
struct StubPlatform {
  // Static because the implementation is handed plain functions, which carry no object. The state
  // is therefore shared by every implementation in a test and has to be reset between tests.
  static inline int on_calls = 0, off_calls = 0;
  static inline bool answer = true, active = false;
  static bool set(bool on) {
    // Counted before the answer is looked at, so refused calls count too; a refusal leaves
    // `active` as it was.
    ++(on ? on_calls : off_calls);
    if (answer) active = on;
    return answer;
  }
  static bool is_active() { return active; }
  StubPlatform() { on_calls = off_calls = 0, answer = true, active = false; }
};

class Ownership : public ::testing::Test {
 protected:
  // Declared before `impl`: the counters are reset before the implementation exists, and its
  // destructor runs while the stub is still there.
  StubPlatform platform;
  MacPrivacyModeImpl impl{"privacy_mode_impl_macos", {StubPlatform::set, StubPlatform::is_active}};

  // Takes any result type, as the methods do not all have to return the same one. A success
  // becomes "(success)", so an unexpected one shows up as a readable mismatch.
  static std::string error_of(const auto& result) {
    return result ? std::string("(success)") : result.error().message();
  }
};

// Compared as whole strings, so a change of wording in the implementation has to be made here too.
constexpr const char* kOccupied = "Privacy occupied by another one.";
constexpr const char* kOnFailed = "Failed to turn on privacy mode";
constexpr const char* kOffFailed = "Failed to turn off privacy mode";
constexpr const char* kOthers = "Failed to turn off privacy mode that belongs to someone else.";

TEST_F(Ownership, TheFirstTurnOnOwnsAndASecondByTheOwnerNeedsNoPlatformCall) {
  // Comparing with `true` fails on an error and on a held `false`; EXPECT_TRUE on a result would
  // only show that there is no error.
  ASSERT_EQ(impl.turn_on_privacy_mode(5), true);
  EXPECT_EQ(impl.owner_conn_id(), 5);
  EXPECT_EQ(impl.turn_on_privacy_mode(5), true);
  EXPECT_EQ(StubPlatform::on_calls, 1);
  EXPECT_EQ(impl.check_on_privacy_mode(5), true);
  EXPECT_TRUE(impl.check_off_privacy_mode(5));
}

TEST_F(Ownership, AnotherConnectionIsRefusedWhileFiveOwnsIt) {
  ASSERT_EQ(impl.turn_on_privacy_mode(5), true);
  EXPECT_EQ(error_of(impl.turn_on_privacy_mode(7)), kOccupied);
  EXPECT_EQ(error_of(impl.check_on_privacy_mode(7)), kOccupied);
  EXPECT_EQ(error_of(impl.turn_off_privacy_mode(7, PrivacyModeState::make<"OffByPeer">())), kOthers);
  EXPECT_EQ(error_of(impl.check_off_privacy_mode(7)), kOthers);
  EXPECT_TRUE(impl.check_off_privacy_mode(0));
  EXPECT_EQ(StubPlatform::on_calls, 1);
  EXPECT_EQ(StubPlatform::off_calls, 0);
  EXPECT_EQ(impl.owner_conn_id(), 5);

  // 0 turns off whoever owns it.
  EXPECT_TRUE(impl.turn_off_privacy_mode(0, std::nullopt));
  // Just this call: the refused attempt by 7 never reached the platform.
  EXPECT_EQ(StubPlatform::off_calls, 1);
  EXPECT_EQ(impl.owner_conn_id(), 0);
}

TEST_F(Ownership, WithoutOwner) {
  EXPECT_TRUE(impl.turn_off_privacy_mode(7, std::nullopt));  // the platform is asked all the same
  EXPECT_EQ(StubPlatform::off_calls, 1);
  // The stored owner is 0 here, so asking as 0 gives true, while 7 gets a plain false and not the
  // "occupied" error.
  EXPECT_EQ(impl.check_on_privacy_mode(0), true);
  EXPECT_EQ(impl.check_on_privacy_mode(7), false);
  EXPECT_TRUE(impl.check_off_privacy_mode(7));
  // 0 is nobody: it cannot turn privacy mode on.
  EXPECT_EQ(error_of(impl.turn_on_privacy_mode(0)), kOnFailed);
  EXPECT_EQ(StubPlatform::on_calls, 0);
  EXPECT_EQ(impl.owner_conn_id(), 0);
}

TEST_F(Ownership, FailedPlatformCallsLeaveTheOwnerAsItWas) {
  StubPlatform::answer = false;
  EXPECT_EQ(error_of(impl.turn_on_privacy_mode(5)), kOnFailed);
  EXPECT_EQ(impl.owner_conn_id(), 0);
  StubPlatform::answer = true;
  ASSERT_EQ(impl.turn_on_privacy_mode(5), true);
  StubPlatform::answer = false;
  EXPECT_EQ(error_of(impl.turn_off_privacy_mode(5, std::nullopt)), kOffFailed);
  EXPECT_EQ(impl.owner_conn_id(), 5);
  // Clearing resets the owner whatever the platform answers.
  impl.clear_privacy_mode();
  EXPECT_EQ(impl.owner_conn_id(), 0);
  // The failed turn-off by 5 is one call and the clearing is the other.
  EXPECT_EQ(StubPlatform::off_calls, 2);
}

TEST_F(Ownership, TheOwnerTurnsOnAgainAfterThePlatformShutItselfDown) {
  ASSERT_EQ(impl.turn_on_privacy_mode(5), true);
  StubPlatform::active = false;  // its own shutdown
  EXPECT_EQ(impl.turn_on_privacy_mode(5), true);
  // An owner id alone does not spare the platform call: with the platform inactive, the same
  // owner's request goes through again, unlike the repeat while it is active.
  EXPECT_EQ(StubPlatform::on_calls, 2);
  EXPECT_EQ(impl.owner_conn_id(), 5);

  StubPlatform::active = false;
  StubPlatform::answer = false;
  EXPECT_EQ(error_of(impl.turn_on_privacy_mode(5)), kOnFailed);
  // A failed turn-on drops the earlier owner 5, whereas a failed turn-off keeps it.
  EXPECT_EQ(impl.owner_conn_id(), 0);  // nobody owns what is not on
}

TEST_F(Ownership, DestructionTurnsOff) {
  {
    MacPrivacyModeImpl other{"privacy_mode_impl_macos", {StubPlatform::set, StubPlatform::is_active}};
    ASSERT_EQ(other.turn_on_privacy_mode(3), true);
  }
  // Counted while the fixture's own `impl` is still alive, so the one call comes from the
  // destructor of `other`.
  EXPECT_EQ(StubPlatform::off_calls, 1);
}

class PrivacyModeSlot : public qmz_common::config::testing::ConfigStoreTest {
 protected:
  std::int32_t owner() {
    // -1 stands for an empty slot, which keeps it apart from 0, an implementation without an
    // owner.
    std::int32_t id = -1;
    with_current_privacy_mode([&](PrivacyModeImpl* impl) { id = impl ? impl->owner_conn_id() : -1; });
    return id;
  }
  std::string key() {
    std::string k;
    with_current_privacy_mode([&](PrivacyModeImpl* impl) { k = impl ? impl->impl_key() : "(none)"; });
    return k;
  }
  port::testing::FakeDesktop fake;
};

TEST_F(PrivacyModeSlot, AnyOtherKeyGivesThisPlatformsImplementation) {
  ASSERT_TRUE(qmz_common::config::set_option("privacy-mode-impl-key", "privacy_mode_impl_other"));
  EXPECT_EQ(key(), "privacy_mode_impl_macos");
}

TEST_F(PrivacyModeSlot, SwitchesLeaveTheObjectAndItsOwnerAlone) {
  fake.add_display(1, "0-A");
  PrivacyModeImpl* before = nullptr;
  with_current_privacy_mode([&](PrivacyModeImpl* impl) {
    before = impl;
    // A failed ASSERT leaves only this lambda; the test body would carry on.
    ASSERT_EQ(impl->turn_on_privacy_mode(5), true);
  });
  EXPECT_TRUE(fake.dark(1));
  switch_privacy_mode_impl("privacy_mode_impl_macos");
  switch_privacy_mode_impl("privacy_mode_impl_other");
  // The same address together with the kept owner shows that neither switch, to the same key or to
  // an unknown one, rebuilt the object.
  with_current_privacy_mode([&](PrivacyModeImpl* impl) { EXPECT_EQ(impl, before); });
  EXPECT_EQ(owner(), 5);
  EXPECT_TRUE(fake.dark(1));

  // The handler's Close: connection 0 turns it off.
  const auto off = turn_off_current_privacy_mode(0, PrivacyModeState::make<"OffByPeer">());
  // Two layers: the optional must hold a result before `*off` can be asked whether the turn-off
  // succeeded.
  ASSERT_TRUE(off.has_value());
  EXPECT_TRUE(*off);
  EXPECT_EQ(owner(), 0);
  EXPECT_FALSE(fake.dark(1));
}

// With the platform half over the fake desktop: after its own shutdown the owner's
// turn-on makes the displays dark again.
TEST_F(PrivacyModeSlot, TheOwnersTurnOnAfterTheDeferredShutdownDarkensAgain) {
  fake.add_display(1, "0-A");
  with_current_privacy_mode([](PrivacyModeImpl* impl) { ASSERT_EQ(impl->turn_on_privacy_mode(5), true); });
  fake.add_display(2, "0-B", 0);
  fake.reconfigure(2, port::kDisplayAddFlag);
  // The shutdown is deferred, so its effects are looked for only after the fake desktop has run.
  fake.run();
  ASSERT_FALSE(platform::macos::privacy_mode_active());
  EXPECT_FALSE(fake.dark(1));
  // The platform's shutdown does not clear the owner, which is why 7 is still refused below while
  // 5 may turn it on again.
  EXPECT_EQ(owner(), 5);

  fake.display(2).online = false;
  with_current_privacy_mode([](PrivacyModeImpl* impl) {
    EXPECT_EQ(impl->turn_on_privacy_mode(5), true);
    EXPECT_EQ(impl->turn_on_privacy_mode(7).error().message(), kOccupied);
  });
  EXPECT_TRUE(fake.dark(1));
  EXPECT_TRUE(platform::macos::privacy_mode_active());
  EXPECT_TRUE(*turn_off_current_privacy_mode(5, std::nullopt));
}

}  // namespace
}  // namespace libvantorel::privacy_mode
