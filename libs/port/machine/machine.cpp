/*
 * Reads the machine's identity, link-layer addresses and host name from Linux.
 * system_platform_uuid tries two files in turn through read_uuid_file, and canonical_uuid brings
 * either file's text into one form. Failures come back as Result errors, and no state is kept
 * between calls, so each call reads the system again.
 */
#include "libs/port/machine/machine.h"

#include <ifaddrs.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

namespace port {

namespace {

constexpr const char* kProductUuid = "/sys/class/dmi/id/product_uuid";
constexpr const char* kMachineId = "/etc/machine-id";

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

// An absent or unreadable file gives an errno error, while a readable file without a UUID gives
// InvalidData.
Result<std::string> detail::read_uuid_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return qmz_common::fail_errno(errno ? errno : ENOENT, "open " + path.string());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return qmz_common::fail_errno(errno ? errno : EIO, "read " + path.string());
  auto uuid = canonical_uuid(text);
  if (!uuid)
    return qmz_common::fail(qmz_common::ErrorKind::InvalidData,
                            fmt::format("No UUID in {}", path.string()));
  return *uuid;
}

std::optional<std::string> canonical_uuid(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::nullopt;
  // Trims both ends: for " ab\n" first is 1 and the last kept position is 2, so the length is 2.
  text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      // The groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 13, 18 and 23; 32 digits and 4
      // dashes make 36.
      const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash_place ? text[i] != '-' : !is_hex(text[i])) return std::nullopt;
      if (!dash_place) digits.push_back(upper(text[i]));
    }
  } else if (text.size() == 32) {
    for (char c : text) {
      if (!is_hex(c)) return std::nullopt;
      digits.push_back(upper(c));
    }
  } else {
    return std::nullopt;
  }
  return fmt::format("{}-{}-{}-{}-{}", digits.substr(0, 8), digits.substr(8, 4),
                     digits.substr(12, 4), digits.substr(16, 4), digits.substr(20));
}

Result<std::string> detail::system_platform_uuid() {
  auto product = detail::read_uuid_file(kProductUuid);
  if (product) return product;
  auto machine = detail::read_uuid_file(kMachineId);
  if (machine) return machine;
  // Carries the second source's error kind but both messages, so the reason for the first failure
  // is not lost.
  return qmz_common::fail(machine.error().kind(),
                          fmt::format("No machine identity: {}; {}", product.error().message(),
                                      machine.error().message()));
}

Result<std::vector<LinkLayerAddress>> link_layer_addresses() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return qmz_common::fail_errno(errno, "getifaddrs");
  std::vector<LinkLayerAddress> out;
  for (const struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface may have no address at all, so the null check must come before the family is
    // read.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET || it->ifa_name == nullptr)
      continue;
    const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(it->ifa_addr);
    // The record's array may be shorter than the length it reports, so the copy is limited to the
    // array.
    const std::size_t len = std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr);
    out.push_back({it->ifa_name, std::vector<std::uint8_t>(ll->sll_addr, ll->sll_addr + len)});
  }
  ::freeifaddrs(list);
  return out;
}

bool has_six_byte_address(const LinkLayerAddress& entry) noexcept {
  return entry.address.size() == 6;
}

Result<std::string> host_name() {
  char buf[256] = {};
  // The last byte is withheld and stays zero, so even a truncated name is terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return qmz_common::fail_errno(errno, "gethostname");
  return std::string(buf);
}

}  // namespace port
