// Privacy mode: one remote connection blacks out the local displays and blocks local
// input while it controls the machine. This is the platform-neutral framework: the
// interface of the implementations, the registry of their constructors by key, and
// the one current implementation of the process, built at first use from the cached
// option "privacy-mode-impl-key" (an unsupported key gives the default one).
//
// One implementation is registered, "privacy_mode_impl_macos" (mac_privacy_mode.h), so
// a switch never replaces the current one.
// Locks: CURRENT_PRIVACY_MODE, held across every operation on the current one (the
// platform call included), then the registry.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "libs/qmz_common/src/error/error.h"
#include "src/ipc/data/portable_service.h"

namespace libvantorel::privacy_mode {

using qmz_common::Result;
using ipc::PrivacyModeState;

class PrivacyModeImpl {
 public:
  virtual ~PrivacyModeImpl() = default;
  virtual bool query_flag() = 0;
  virtual Result<> setup() = 0;
  virtual void clear_privacy_mode() = 0;
  virtual Result<bool> turn_on_privacy_mode(std::int32_t conn_id) = 0;
  virtual Result<> turn_off_privacy_mode(std::int32_t conn_id,
                                         std::optional<PrivacyModeState> state) = 0;
  virtual std::int32_t owner_conn_id() const = 0;
  virtual std::string_view impl_key() const = 0;
  virtual Result<bool> check_on_privacy_mode(std::int32_t conn_id) = 0;
  virtual Result<> check_off_privacy_mode(std::int32_t conn_id) = 0;
};

using PrivacyModeConstructor = std::unique_ptr<PrivacyModeImpl> (*)(std::string_view key);

inline constexpr std::string_view DEFAULT_PRIVACY_MODE_IMPL_KEY = "privacy_mode_impl_macos";

// Key -> constructor; built once and never changed.
const std::unordered_map<std::string_view, PrivacyModeConstructor>& PRIVACY_MODE_REGISTRY();

// The value of "privacy-mode-impl-key" in the map.
std::optional<std::string> find_privacy_mode_impl_key(
    const std::unordered_map<std::string, std::string>& options);
// Replaces the current implementation by a new one of `key`, when `key` is registered
// and is not the current one's.
void switch_privacy_mode_impl(std::string_view key);
// None when there is no current implementation, else its turn-off result.
std::optional<Result<>> turn_off_current_privacy_mode(std::int32_t conn_id,
                                                      std::optional<PrivacyModeState> state);
// Runs `f` on the current implementation (nullptr when there is none) with the slot
// locked.
void with_current_privacy_mode(const std::function<void(PrivacyModeImpl*)>& f);

}  // namespace libvantorel::privacy_mode
