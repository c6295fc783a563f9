// Input messages: the keyboard request and its reply, the mouse request, the
// screen-resolution bounds, and the key and button sets they name. The sub-enums
// are written {"t": name, "c": content}; keys and buttons as their name string, or
// a one-member object for the keys with a value ({"Layout":"a"}, {"Raw":56}).
// Declaration order is part of the format: error texts list the names in it, and
// the keyboard injection numbers InputKey by it.
#pragma once

#include <cstdint>
#include <string>

#include "libs/qmz_common/src/json/codec.h"

namespace libvantorel::ipc {

namespace json = qmz_common::json;

// The function keys stand in text order, not numeric order: counted from zero, F1 is 9, F10 is 10,
// F12 is 12 and F2 is 13. Numpad0 to Numpad9 run without a gap from 35 to 44. Inserting or sorting
// a name shifts the number of each later one, so the key injection has to change with it. Layout
// holds exactly one code point, not a string, and Raw is limited to 0 to 65535. Names such as
// Command, Meta, Super and Windows are distinct values here and do not compare equal.
struct InputKey : json::ExternalEnum<InputKey, "InputKey",  //
                                     json::UnitCase<"Alt">,
                                     json::UnitCase<"Backspace">,
                                     json::UnitCase<"CapsLock">,
                                     json::UnitCase<"Command">,
                                     json::UnitCase<"Control">,
                                     json::UnitCase<"Delete">,
                                     json::UnitCase<"DownArrow">,
                                     json::UnitCase<"End">,
                                     json::UnitCase<"Escape">,
                                     json::UnitCase<"F1">,
                                     json::UnitCase<"F10">,
                                     json::UnitCase<"F11">,
                                     json::UnitCase<"F12">,
                                     json::UnitCase<"F2">,
                                     json::UnitCase<"F3">,
                                     json::UnitCase<"F4">,
                                     json::UnitCase<"F5">,
                                     json::UnitCase<"F6">,
                                     json::UnitCase<"F7">,
                                     json::UnitCase<"F8">,
                                     json::UnitCase<"F9">,
                                     json::UnitCase<"Home">,
                                     json::UnitCase<"LeftArrow">,
                                     json::UnitCase<"Meta">,
                                     json::UnitCase<"Option">,
                                     json::UnitCase<"PageDown">,
                                     json::UnitCase<"PageUp">,
                                     json::UnitCase<"Return">,
                                     json::UnitCase<"RightArrow">,
                                     json::UnitCase<"Shift">,
                                     json::UnitCase<"Space">,
                                     json::UnitCase<"Super">,
                                     json::UnitCase<"Tab">,
                                     json::UnitCase<"UpArrow">,
                                     json::UnitCase<"Windows">,
                                     json::UnitCase<"Numpad0">,
                                     json::UnitCase<"Numpad1">,
                                     json::UnitCase<"Numpad2">,
                                     json::UnitCase<"Numpad3">,
                                     json::UnitCase<"Numpad4">,
                                     json::UnitCase<"Numpad5">,
                                     json::UnitCase<"Numpad6">,
                                     json::UnitCase<"Numpad7">,
                                     json::UnitCase<"Numpad8">,
                                     json::UnitCase<"Numpad9">,
                                     json::UnitCase<"Cancel">,
                                     json::UnitCase<"Clear">,
                                     json::UnitCase<"Pause">,
                                     json::UnitCase<"Kana">,
                                     json::UnitCase<"Hangul">,
                                     json::UnitCase<"Junja">,
                                     json::UnitCase<"Final">,
                                     json::UnitCase<"Hanja">,
                                     json::UnitCase<"Kanji">,
                                     json::UnitCase<"Convert">,
                                     json::UnitCase<"Select">,
                                     json::UnitCase<"Print">,
                                     json::UnitCase<"Execute">,
                                     json::UnitCase<"Snapshot">,
                                     json::UnitCase<"Insert">,
                                     json::UnitCase<"Help">,
                                     json::UnitCase<"Sleep">,
                                     json::UnitCase<"Separator">,
                                     json::UnitCase<"VolumeUp">,
                                     json::UnitCase<"VolumeDown">,
                                     json::UnitCase<"Mute">,
                                     json::UnitCase<"Scroll">,
                                     json::UnitCase<"NumLock">,
                                     json::UnitCase<"RWin">,
                                     json::UnitCase<"Apps">,
                                     json::UnitCase<"Multiply">,
                                     json::UnitCase<"Add">,
                                     json::UnitCase<"Subtract">,
                                     json::UnitCase<"Decimal">,
                                     json::UnitCase<"Divide">,
                                     json::UnitCase<"Equals">,
                                     json::UnitCase<"NumpadEnter">,
                                     json::UnitCase<"RightShift">,
                                     json::UnitCase<"RightControl">,
                                     json::UnitCase<"RightAlt">,
                                     json::Case<"Layout", char32_t>,  // resolved by the layout
                                     json::Case<"Raw", std::uint16_t>>  // platform key code
{};

// No case has a value, so a button is written as a bare string such as "Left". The four scroll
// directions count as buttons too, which means that {"t":"Click","c":"ScrollUp"} is a well-formed
// mouse request beside the separate ScrollX and ScrollY, which carry an amount.
struct InputButton : json::ExternalEnum<InputButton, "InputButton",  //
                                        json::UnitCase<"Left">,
                                        json::UnitCase<"Middle">,
                                        json::UnitCase<"Right">,
                                        json::UnitCase<"Back">,
                                        json::UnitCase<"Forward">,
                                        json::UnitCase<"ScrollUp">,
                                        json::UnitCase<"ScrollDown">,
                                        json::UnitCase<"ScrollLeft">,
                                        json::UnitCase<"ScrollRight">> {};

// The tagged form encloses the key's own form, so the content is either a string or an object:
// {"t":"KeyDown","c":"Shift"} against {"t":"KeyDown","c":{"Layout":"a"}}. Sequence takes free text
// instead of a key. KeyDown and KeyUp are separate messages and nothing in the type pairs them, so
// a sender that presses a key also has to send its release; KeyClick is a single message.
// GetKeyState is the one request whose name returns in the reply type below.
struct DataKeyboard : json::AdjacentEnum<DataKeyboard, "DataKeyboard",  //
                                         json::Case<"Sequence", std::string>,
                                         json::Case<"KeyDown", InputKey>,
                                         json::Case<"KeyUp", InputKey>,
                                         json::Case<"KeyClick", InputKey>,
                                         json::Case<"GetKeyState", InputKey>> {};

// A reply looks like {"t":"GetKeyState","c":true}. It does not repeat which key was asked about,
// so the requester has to relate it to its question by the order of the exchange.
struct DataKeyboardResponse
    : json::AdjacentEnum<DataKeyboardResponse, "DataKeyboardResponse",  //
                         json::Case<"GetKeyState", bool>> {};

// MoveTo and MoveRelative hold two numbers of the same type without names, so swapping them
// compiles unnoticed. They are signed, as are the scroll amounts, so negative values can be
// carried. Down and Up are independent messages, as with the keys, and a press stays open until
// its Up is sent. Refresh carries no value.
struct DataMouse : json::AdjacentEnum<DataMouse, "DataMouse",  //
                                      json::TupleCase<"MoveTo", std::int32_t, std::int32_t>,
                                      json::TupleCase<"MoveRelative", std::int32_t, std::int32_t>,
                                      json::Case<"Down", InputButton>,
                                      json::Case<"Up", InputButton>,
                                      json::Case<"Click", InputButton>,
                                      json::Case<"ScrollX", std::int32_t>,
                                      json::Case<"ScrollY", std::int32_t>,
                                      json::UnitCase<"Refresh">> {};

// Screen-resolution bounds: minimum and maximum of x, then of y.
struct Resolution {
  // The order is both bounds of x and then both of y, not the two minimums first. In Resolution{0,
  // 1919, 0, 1079} the second number is therefore maxx; a caller that lists minx, miny, maxx, maxy
  // would mix up the axes without a compile error.
  std::int32_t minx = 0;
  std::int32_t maxx = 0;
  // Neither the struct nor its description checks that a minimum lies below its maximum. A
  // default-constructed value has all four bounds at 0, and minimums may be negative.
  std::int32_t miny = 0;
  std::int32_t maxy = 0;
  bool operator==(const Resolution&) const = default;
};
// Selected by the pointer's type alone, the pointer itself being unused. It stands in the same
// namespace as Resolution so that argument-dependent lookup finds it.
constexpr auto json_record(const Resolution*) {
  using T = Resolution;
  // The example above is written {"minx":0,"maxx":1919,"miny":0,"maxy":1079}. A bound added to the
  // struct has to be added here as well, or it is dropped when written.
  return json::record("Resolution", json::field("minx", &T::minx), json::field("maxx", &T::maxx),
                      json::field("miny", &T::miny), json::field("maxy", &T::maxy));
}

// Even with a single case the tag is written, giving {"t":"Resolution","c":{...}}, so further
// cases can be added without changing the form of this one.
struct DataControl : json::AdjacentEnum<DataControl, "DataControl",  //
                                        json::StructCase<"Resolution", Resolution>> {};

}  // namespace libvantorel::ipc
