// The portable-service exchange, the whiteboard event with its cursor, the outcome
// of turning privacy mode off, and the action of a switch-sides check. Sub-enums
// are written {"t": name, "c": content}; the action as its name string.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "libs/qmz_common/src/json/codec.h"

namespace libvantorel::ipc {

namespace json = qmz_common::json;

using ByteList = std::vector<std::uint8_t>;

struct DataPortableService
    : json::AdjacentEnum<DataPortableService, "DataPortableService",  //
                         json::UnitCase<"Ping">,
                         json::UnitCase<"Pong">,
                         json::Case<"AuthToken", std::string>,
                         json::Case<"AuthResult", bool>,
                         json::Case<"ConnCount", std::optional<std::uint64_t>>,
                         json::Case<"Mouse", std::tuple<ByteList, std::int32_t, std::string,
                                                        std::uint32_t, bool, bool>>,
                         json::Case<"Pointer", std::tuple<ByteList, std::int32_t>>,
                         json::Case<"Key", ByteList>,
                         json::UnitCase<"RequestStart">,
                         json::UnitCase<"WillClose">,
                         json::Case<"CmShowElevation", bool>> {};

struct PrivacyModeState : json::AdjacentEnum<PrivacyModeState, "PrivacyModeState",  //
                                             json::UnitCase<"OffSucceeded">,
                                             json::UnitCase<"OffByPeer">,
                                             json::UnitCase<"OffUnknown">> {};

// A whiteboard cursor: position, colour (alpha, red, green, blue), buttons, text.
// Its object carries "t":"Cursor" before the fields; a non-finite coordinate is
// written as null (and such a text does not read back).
struct Cursor {
  float x = 0;
  float y = 0;
  std::uint32_t argb = 0;
  std::int32_t btns = 0;
  std::string text;
  bool operator==(const Cursor&) const = default;
};
constexpr auto json_record(const Cursor*) {
  using T = Cursor;
  return json::record("Cursor", json::field("x", &T::x), json::field("y", &T::y),
                      json::field("argb", &T::argb), json::field("btns", &T::btns),
                      json::field("text", &T::text))
      .with_tag();
}

struct CustomEvent : json::AdjacentEnum<CustomEvent, "CustomEvent",  //
                                        json::Case<"Cursor", Cursor>,
                                        json::UnitCase<"Clear">,
                                        json::UnitCase<"Exit">> {};

struct SwitchSidesUuidAction : json::ExternalEnum<SwitchSidesUuidAction, "SwitchSidesUuidAction",
                                                  json::UnitCase<"Check">,
                                                  json::UnitCase<"Consume">> {};

}  // namespace libvantorel::ipc
