// The machine as the configuration store needs it: the platform identity that the
// field key of the configuration files is built from, the link-layer addresses of
// the network interfaces (for numeric device ids) and the host name.
//
// Platform identity: the firmware's product UUID (/sys/class/dmi/id/product_uuid),
// else the installation's machine id (/etc/machine-id) written as a UUID; always the
// canonical 36-character UUID text in upper case, so one machine gives one text.
// Errors: neither source is readable or holds a UUID.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "libs/qmz_common/src/error/error.h"

namespace port {

using qmz_common::Result;

Result<std::string> platform_uuid();

namespace detail {
// The identity from the system's sources (platform_uuid() of a release), or from
// one file.
Result<std::string> system_platform_uuid();
Result<std::string> read_uuid_file(const std::filesystem::path& path);
}  // namespace detail

// A UUID in canonical upper-case form from a source's text: a 36-character UUID
// (either letter case) or 32 hexadecimal digits, surrounding white space ignored.
std::optional<std::string> canonical_uuid(std::string_view text);

// One link-layer entry of the interface list, in the list's order.
struct LinkLayerAddress {
  std::string interface_name;
  std::vector<std::uint8_t> address;  // as long as the interface's hardware address
};
Result<std::vector<LinkLayerAddress>> link_layer_addresses();
// Whether the entry carries an Ethernet-style (six-byte) hardware address as the
// platform's link-layer record holds it. On Linux the record keeps the address apart
// from the name, so the name's length does not matter.
bool has_six_byte_address(const LinkLayerAddress& entry) noexcept;

// The host name as the system reports it (at most 255 bytes; not checked for UTF-8).
Result<std::string> host_name();

}  // namespace port
