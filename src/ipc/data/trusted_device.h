// Trusted-device management over IPC: the command a session process sends, and the
// reply it gets. Both are written externally tagged: "List", {"Remove":[[32 numbers],
// ...]}, "Done", {"Devices":"text"}. The trusted-devices subsystem acts on them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "libs/qmz_common/src/json/codec.h"

namespace libvantorel::ipc {

namespace json = qmz_common::json;

// The record id of one trusted-device grant.
using TrustedDeviceRecordId = std::array<std::uint8_t, 32>;

struct TrustedDeviceCommand
    : json::ExternalEnum<TrustedDeviceCommand, "TrustedDeviceCommand",  //
                         json::UnitCase<"List">,
                         json::UnitCase<"Clear">,
                         json::Case<"Remove", std::vector<TrustedDeviceRecordId>>,
                         json::Case<"Renew", std::vector<TrustedDeviceRecordId>>> {};

struct TrustedDeviceReply : json::ExternalEnum<TrustedDeviceReply, "TrustedDeviceReply",  //
                                               json::UnitCase<"Done">,
                                               json::Case<"Devices", std::string>> {};

}  // namespace libvantorel::ipc
