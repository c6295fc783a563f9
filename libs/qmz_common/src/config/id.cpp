/*
 * Makes a new device id from one of three sources and leaves storing it to the caller. generate_id
 * tries the host name if a setting allows it and otherwise hands over to generate_id_number. That
 * one draws a random number or derives one from the first usable MAC address, depending on the
 * application name.
 */
#include "libs/qmz_common/src/config/id.h"

#include <algorithm>

#include <sodium.h>

#include "libs/qmz_common/src/config/app_name.h"
#include "libs/qmz_common/src/helpers/sodium.h"
#include "libs/qmz_common/src/helpers/utf8.h"
#include "libs/qmz_common/src/log/log.h"

namespace qmz_common::config {

namespace {

constexpr const char* kTarget = "qmz_common::config";

}  // namespace

std::optional<MacAddress> first_mac_address(std::span<const port::LinkLayerAddress> list) {
  for (const auto& entry : list) {
    // This check must come before the copy, which reads six bytes from the entry.
    if (!port::has_six_byte_address(entry)) continue;
    MacAddress mac{};
    std::copy_n(entry.address.begin(), mac.size(), mac.begin());
    if (std::ranges::all_of(mac, [](std::uint8_t b) { return b == 0; })) continue;
    return mac;
  }
  return std::nullopt;
}

// Dropping the top three bits of the third byte caps the result at 536870911, so it stays below
// the range of drawn ids. For example, 0xFF becomes 0x1F.
std::uint32_t mac_id_number(const MacAddress& mac) {
  return (static_cast<std::uint32_t>(mac[2] & 0x1F) << 24) |
         (static_cast<std::uint32_t>(mac[3]) << 16) | (static_cast<std::uint32_t>(mac[4]) << 8) |
         mac[5];
}

std::optional<std::string> generate_id_number() {
  const bool brand = APP_NAME().read(
      [](const std::string& name) noexcept { return name.size() > 1 && name.starts_with("q8"); });
  if (brand) {
    ensure_sodium();
    // randombytes_uniform draws without modulo bias.
    return std::to_string(1000000000u + randombytes_uniform(1000000000u));
  }
  auto list = port::link_layer_addresses();
  if (!list) return std::nullopt;
  auto mac = first_mac_address(*list);
  if (!mac) return std::nullopt;
  const std::uint32_t number = mac_id_number(*mac);
  LOG_INFO(kTarget, "Generated id {}", number);
  return std::to_string(number);
}

std::optional<std::string> generate_id() {
  const bool hostname_as_id = BUILTIN_SETTINGS().read([](const SettingsMap& m) noexcept {
    auto it = m.find("allow-hostname-as-id");
    return it != m.end() && it->second == "Y";
  });
  // A host name that is missing or not valid UTF-8 does not end in failure: the reason is logged
  // and a number is made instead.
  if (hostname_as_id) {
    auto name = port::host_name();
    if (name && is_valid_utf8(*name)) {
      std::ranges::replace(*name, ' ', '-');
      return *name;
    }
    const std::string why = name ? std::string("host name is not valid UTF-8") : name.error().message();
    LOG_WARN(kTarget, "Failed to get hostname, \"{}\", fallback to auto id", why);
  }
  return generate_id_number();
}

}  // namespace qmz_common::config
