// The privacy-mode implementation of this platform: ownership by one connection id
// around the platform half (platform/macos/privacy_mode). Connection id 0 is nobody
// when turning on and any connection when turning off or checking off.
//
// The platform half may shut itself down (a display it cannot keep dark): the owner's
// next turn-on then asks it again instead of answering true while nothing is dark.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/privacy_mode/privacy_mode.h"

namespace libvantorel::privacy_mode {

// The platform calls, replaceable in tests.
struct MacPlatform {
  bool (*set_privacy_mode)(bool on);
  bool (*active)();
};
MacPlatform mac_platform();

class MacPrivacyModeImpl final : public PrivacyModeImpl {
 public:
  MacPrivacyModeImpl(std::string_view key, MacPlatform platform);
  ~MacPrivacyModeImpl() override;

  bool query_flag() override { return false; }
  Result<> setup() override { return {}; }
  void clear_privacy_mode() override;
  Result<bool> turn_on_privacy_mode(std::int32_t conn_id) override;
  Result<> turn_off_privacy_mode(std::int32_t conn_id,
                                 std::optional<PrivacyModeState> state) override;
  std::int32_t owner_conn_id() const override { return owner_conn_id_; }
  std::string_view impl_key() const override { return impl_key_; }
  Result<bool> check_on_privacy_mode(std::int32_t conn_id) override;
  Result<> check_off_privacy_mode(std::int32_t conn_id) override;

 private:
  std::string impl_key_;
  std::int32_t owner_conn_id_ = 0;
  MacPlatform platform_;
};

std::unique_ptr<PrivacyModeImpl> new_mac_privacy_mode(std::string_view key);

}  // namespace libvantorel::privacy_mode
