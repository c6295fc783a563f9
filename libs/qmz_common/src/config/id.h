// New device ids: the host name (blanks as "-") when the built-in setting
// "allow-hostname-as-id" is "Y"; a uniformly drawn ten-digit number from 1000000000
// to 1999999999 under an application name beginning with "q8"; else a 29-bit number
// from the first MAC address. Nothing is stored here (get_id and init_config do).
// Needs: APP_NAME, BUILTIN_SETTINGS, port::machine. Errors: no id when there is no
// MAC address (and the brand rule does not apply).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "libs/port/machine/machine.h"

namespace qmz_common::config {

using MacAddress = std::array<std::uint8_t, 6>;

std::optional<std::string> generate_id();
std::optional<std::string> generate_id_number();

// The first usable MAC address of a link-layer list: entries without a six-byte
// hardware address as the platform records it (port::has_six_byte_address), or with
// six zero bytes, are passed over.
std::optional<MacAddress> first_mac_address(std::span<const port::LinkLayerAddress> list);
// ((b2 & 0x1F) << 24) | (b3 << 16) | (b4 << 8) | b5.
std::uint32_t mac_id_number(const MacAddress& mac);

}  // namespace qmz_common::config
