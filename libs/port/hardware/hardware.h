// The processors and the network hardware, as the device fingerprint describes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libs/qmz_common/src/error/error.h"

namespace port {

struct Processor {
  std::string brand;           // the brand text the system reports
  std::uint64_t frequency_mhz;  // the frequency the system reports, in MHz
};

// The logical processors in the system's order; empty when the list cannot be read.
std::vector<Processor> processors();
// The number of physical cores.
qmz_common::Result<std::uint32_t> physical_core_count();
// The name of the interface that carries the default route.
qmz_common::Result<std::string> default_interface();
// The hardware address of an interface as the system writes it ("aa:bb:cc:dd:ee:ff").
qmz_common::Result<std::string> interface_mac_address(const std::string& interface_name);

}  // namespace port
