// Session messages with named fields, carried by the Data variants of the same
// names: a login of a remote session, a chat line, and a permission switch. Every
// field is required when read.
#pragma once

#include <cstdint>
#include <string>

#include "libs/qmz_common/src/json/codec.h"

namespace libvantorel::ipc {

namespace json = qmz_common::json;

// Many neighbouring members share a type, so positional initialisation can shift values unnoticed;
// assigning by name avoids that.
struct Login {
  std::int32_t id = 0;
  // The three session kinds are independent flags. The type does not stop two from being set at
  // once, nor require one of them.
  bool is_file_transfer = false;
  bool is_view_camera = false;
  bool is_terminal = false;
  std::string peer_id;
  std::string name;
  std::string avatar;
  // Starts false, as do the permission flags below, so a default-constructed login grants nothing
  // until each is set.
  bool authorized = false;
  std::string port_forward;
  bool keyboard = false;
  bool clipboard = false;
  bool audio = false;
  // A different key from file_transfer_enabled; setting one leaves the other as it was.
  bool file = false;
  bool file_transfer_enabled = false;
  bool restart = false;
  bool recording = false;
  bool block_input = false;
  bool privacy_mode = false;
  bool from_switch = false;
  bool operator==(const Login&) const = default;
};
constexpr auto json_record(const Login*) {
  using T = Login;
  // All 19 members are listed in struct order. Since reading requires each of them, a new field
  // makes messages from a sender that lacks it unreadable.
  return json::record("Login", json::field("id", &T::id),
                      json::field("is_file_transfer", &T::is_file_transfer),
                      json::field("is_view_camera", &T::is_view_camera),
                      json::field("is_terminal", &T::is_terminal),
                      json::field("peer_id", &T::peer_id), json::field("name", &T::name),
                      json::field("avatar", &T::avatar), json::field("authorized", &T::authorized),
                      json::field("port_forward", &T::port_forward),
                      json::field("keyboard", &T::keyboard), json::field("clipboard", &T::clipboard),
                      json::field("audio", &T::audio), json::field("file", &T::file),
                      json::field("file_transfer_enabled", &T::file_transfer_enabled),
                      json::field("restart", &T::restart), json::field("recording", &T::recording),
                      json::field("block_input", &T::block_input),
                      json::field("privacy_mode", &T::privacy_mode),
                      json::field("from_switch", &T::from_switch));
}

struct ChatMessage {
  std::string text;
  bool operator==(const ChatMessage&) const = default;
};
constexpr auto json_record(const ChatMessage*) {
  return json::record("ChatMessage", json::field("text", &ChatMessage::text));
}

// The permission is named by free text, so a misspelt name still reads without error and has to be
// handled by the receiver.
struct SwitchPermission {
  std::string name;
  bool enabled = false;
  bool operator==(const SwitchPermission&) const = default;
};
constexpr auto json_record(const SwitchPermission*) {
  using T = SwitchPermission;
  return json::record("SwitchPermission", json::field("name", &T::name),
                      json::field("enabled", &T::enabled));
}

}  // namespace libvantorel::ipc
