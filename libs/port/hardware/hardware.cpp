/*
 * Reads processor and network facts from the text files Linux exposes under /proc and /sys. Both
 * processor queries parse /proc/cpuinfo afresh into blocks of key and value pairs and pick fields
 * from them by name. The network side goes in two steps: the route table gives an interface name,
 * which can then be used to look up its hardware address.
 */
#include "libs/port/hardware/hardware.h"

#include <charconv>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

namespace port {

namespace {

using qmz_common::ErrorKind;
using qmz_common::fail;

std::string trim(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  // Text made only of blanks has no first character to keep, and the subtraction below relies on
  // one existing.
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// "key : value" lines of /proc/cpuinfo, one block per logical processor.
std::vector<std::vector<std::pair<std::string, std::string>>> cpuinfo_blocks() {
  std::ifstream in("/proc/cpuinfo");
  // Starts with one empty block so that blocks.back() is valid from the first line on.
  std::vector<std::vector<std::pair<std::string, std::string>>> blocks(1);
  std::string line;
  while (std::getline(in, line)) {
    if (trim(line).empty()) {
      // Opens a new block only after a filled one, so repeated blank lines add nothing.
      if (!blocks.back().empty()) blocks.emplace_back();
      continue;
    }
    // Splits at the first colon, so a value may contain further colons.
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    blocks.back().emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  if (blocks.back().empty()) blocks.pop_back();
  return blocks;
}

// A missing key and an empty value look the same to the caller: both give an empty string.
std::string field(const std::vector<std::pair<std::string, std::string>>& block,
                  std::string_view key) {
  for (const auto& [k, v] : block)
    if (k == key) return v;
  return {};
}

}  // namespace

std::vector<Processor> processors() {
  std::vector<Processor> out;
  for (const auto& block : cpuinfo_blocks()) {
    // Skips blocks that describe no logical processor; some systems end the file with general
    // board details.
    if (field(block, "processor").empty()) continue;
    Processor p{field(block, "model name"), 0};
    const std::string mhz = field(block, "cpu MHz");
    // Parses an integer and stops at the decimal point, so "2400.123" gives 2400. With no such
    // field the frequency stays 0.
    std::from_chars(mhz.data(), mhz.data() + mhz.size(), p.frequency_mhz);
    out.push_back(std::move(p));
  }
  return out;
}

qmz_common::Result<std::uint32_t> physical_core_count() {
  // Core ids repeat between packages, so the package id is part of the key. Two packages of four
  // cores with two threads each give 16 blocks but 8 distinct pairs.
  std::set<std::pair<std::string, std::string>> cores;
  for (const auto& block : cpuinfo_blocks()) {
    const std::string core = field(block, "core id");
    if (core.empty()) continue;
    cores.emplace(field(block, "physical id"), core);
  }
  if (cores.empty()) return fail(ErrorKind::NotFound, "no core ids in /proc/cpuinfo");
  return static_cast<std::uint32_t>(cores.size());
}

qmz_common::Result<std::string> default_interface() {
  std::ifstream in("/proc/net/route");
  if (!in) return fail(ErrorKind::NotFound, "cannot read /proc/net/route");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags;
    fields >> iface >> destination >> gateway >> flags;
    unsigned route_flags = 0;
    // The flags column is hexadecimal: "0003" parses to 3, whose lowest bit marks the route as up.
    std::from_chars(flags.data(), flags.data() + flags.size(), route_flags, 16);
    const bool up = (route_flags & 0x1) != 0;
    // The first route that is up with an all-zero destination wins; metrics are not compared.
    if (destination == "00000000" && up && !iface.empty()) return iface;
  }
  return fail(ErrorKind::NotFound, "no default route");
}

qmz_common::Result<std::string> interface_mac_address(const std::string& interface_name) {
  // The name becomes one component of a path under /sys, so anything that could lead to another
  // directory is refused.
  if (interface_name.empty() || interface_name.find('/') != std::string::npos ||
      interface_name == "." || interface_name == "..")
    return fail(ErrorKind::InvalidInput, "bad interface name");
  std::ifstream in("/sys/class/net/" + interface_name + "/address");
  std::string address;
  if (!in || !std::getline(in, address))
    return fail(ErrorKind::NotFound, "no hardware address for " + interface_name);
  return trim(address);
}

}  // namespace port
