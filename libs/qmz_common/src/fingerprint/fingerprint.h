// The device fingerprint: 64 bytes of SHA-512 over the head of a text made of selected
// hardware fields and the device id, then (when the text is not empty) its last 32
// bytes as two AES-128 blocks under the build's fingerprint key; 64 or 96 bytes.
// The hardware description is gathered once per process (FINGERPRINT_INFO); results
// are cached per name list (FINGERPRINT_CACHE, behind a lock). Nothing fails.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/port/machine/machine.h"
#include "libs/qmz_common/src/helpers/guarded.h"

namespace qmz_common::fingerprint {

struct FingerprintInfo {
  std::string eol, endianness, brand, speed_max, cores, physical_cores, mem_total, platform,
      arch, id, addr;
};

// The eleven field names in record order.
inline constexpr std::array<std::string_view, 11> kFieldNames = {
    "eol", "endianness", "brand", "speed_max", "cores", "physical_cores",
    "mem_total", "platform", "arch", "id", "addr"};

// What the gathering reads from the machine, so tests can supply their own.
struct HardwareFacts {
  std::vector<std::pair<std::string, std::uint64_t>> processors;  // brand, MHz
  std::optional<std::uint32_t> physical_cores;
  std::optional<std::string> default_interface_mac;  // as the system writes it
  std::vector<port::LinkLayerAddress> link_layer;
  std::string device_id;
};
HardwareFacts read_hardware_facts();

FingerprintInfo gather_fingerprint_info(const HardwareFacts& facts);
const FingerprintInfo& FINGERPRINT_INFO();
Guarded<std::map<std::string, std::vector<std::uint8_t>>>& FINGERPRINT_CACHE();

bool is_valid_mac_address(std::string_view text) noexcept;
std::optional<std::string> fingerprint_field(std::string_view name, const FingerprintInfo& info);
std::array<std::uint8_t, 16> aes128_encrypt_block(std::span<const std::uint8_t, 16> key,
                                                  std::span<const std::uint8_t, 16> block);

// The fingerprint of the named fields of `info`.
std::vector<std::uint8_t> fingerprint_of(std::span<const std::string_view> names,
                                         const FingerprintInfo& info);
// The fingerprint of this device (FINGERPRINT_INFO), cached per name list.
std::vector<std::uint8_t> get_fingerprint(std::span<const std::string_view> names);

}  // namespace qmz_common::fingerprint
