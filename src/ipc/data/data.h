// Data: the one message type of the IPC channels, 61 variants in a fixed order (the
// index is what logs and dispatch use; the JSON names the variant). A message is
// compact JSON {"t": name, "c": content}, "c" left out for variants without
// content. The reader also takes "c" before "t", other members anywhere (skipped),
// the tag as {name: null}, and the array form [name, content]; the 25 variants
// without content or with an optional one may leave "c" out. Nesting is limited to
// 127 levels.
//
// Needs the configuration records (sync payload, proxy setting).
// Errors: read_data gives an InvalidData error whose text names the first fault
// ("missing field `t`", "unknown variant `x`, expected one of ...", the JSON
// parser's message for bad syntax). Writing cannot fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libs/qmz_common/src/config/config_json.h"
#include "libs/qmz_common/src/error/error.h"
#include "libs/qmz_common/src/json/codec.h"
#include "src/ipc/data/file_replies.h"
#include "src/ipc/data/fs.h"
#include "src/ipc/data/input.h"
#include "src/ipc/data/portable_service.h"
#include "src/ipc/data/session.h"
#include "src/ipc/data/sync_config.h"
#include "src/ipc/data/trusted_device.h"

namespace libvantorel::ipc {

using qmz_common::config::Socks5Server;
using OptionMap = std::unordered_map<std::string, std::string>;
using StringPair = std::pair<std::string, std::string>;

struct Data
    : json::AdjacentEnum<
          Data, "Data",  //
          json::StructCase<"Login", Login>,
          json::StructCase<"ChatMessage", ChatMessage>,
          json::StructCase<"SwitchPermission", SwitchPermission>,
          json::Case<"SystemInfo", std::optional<std::string>>,
          json::Case<"ClickTime", std::int64_t>,
          json::Case<"MouseMoveTime", std::int64_t>,
          json::UnitCase<"Authorize">,
          json::UnitCase<"Close">,
          json::Case<"UserSid", std::optional<std::uint32_t>>,
          json::Case<"OnlineStatus", std::optional<std::pair<std::int64_t, bool>>>,
          json::Case<"Config", std::pair<std::string, std::optional<std::string>>>,
          json::Case<"Options", std::optional<OptionMap>>,
          json::Case<"NatType", std::optional<std::int32_t>>,
          json::Case<"ConfirmedKey", std::optional<std::pair<ByteList, ByteList>>>,
          json::Case<"RawMessage", ByteList>,
          json::Case<"Socks", std::optional<Socks5Server>>,
          json::Case<"FS", FS>,
          json::UnitCase<"Test">,
          json::Case<"SyncConfig", std::optional<SyncConfigPayload>>,
          json::Case<"ClipboardFileEnabled", bool>,
          json::Case<"PrivacyModeState", std::tuple<std::int32_t, PrivacyModeState, std::string>>,
          json::UnitCase<"TestRendezvousServer">,
          json::UnitCase<"Deployed">,
          json::Case<"Keyboard", DataKeyboard>,
          json::Case<"KeyboardResponse", DataKeyboardResponse>,
          json::Case<"Mouse", DataMouse>,
          json::Case<"Control", DataControl>,
          json::Case<"Theme", std::string>,
          json::Case<"Language", std::string>,
          json::UnitCase<"Empty">,
          json::UnitCase<"Disconnected">,
          json::Case<"DataPortableService", DataPortableService>,
          json::Case<"SwitchSidesRequest", std::string>,
          json::TupleCase<"SwitchSidesUuid", std::string, std::string, SwitchSidesUuidAction,
                          std::optional<bool>>,
          json::UnitCase<"SwitchSidesBack">,
          json::Case<"UrlLink", std::string>,
          json::UnitCase<"VoiceCallIncoming">,
          json::UnitCase<"StartVoiceCall">,
          json::Case<"VoiceCallResponse", bool>,
          json::Case<"CloseVoiceCall", std::string>,
          json::Case<"FileTransferLog", StringPair>,
          json::Case<"CmErr", std::string>,
          json::StructCase<"ReadJobInitResult", ReadJobInitResult>,
          json::StructCase<"FileBlockFromCM", FileBlockFromCM>,
          json::StructCase<"FileReadDone", FileReadDone>,
          json::StructCase<"FileReadError", FileReadError>,
          json::StructCase<"FileDigestFromCM", FileDigestFromCM>,
          json::StructCase<"AllFilesResult", AllFilesResult>,
          json::UnitCase<"CheckHwcodec">,
          json::Case<"VideoConnCount", std::optional<std::uint64_t>>,
          json::Case<"WaylandScreencastRestoreToken", StringPair>,
          json::Case<"HwCodecConfig", std::optional<std::string>>,
          json::Case<"TrustedDeviceManagement", TrustedDeviceCommand>,
          json::Case<"TrustedDeviceResponse", std::expected<TrustedDeviceReply, std::string>>,
          json::Case<"SecurityConfigError", std::string>,
          json::Case<"InstallOption", std::optional<StringPair>>,
          json::Case<"ControllingSessionCount", std::uint64_t>,
          json::Case<"SocksWs", std::optional<std::pair<std::optional<Socks5Server>, std::string>>>,
          json::Case<"HasNoActiveConns", std::optional<bool>>,
          json::Case<"Whiteboard", std::pair<std::string, CustomEvent>>,
          json::Case<"ControlPermissionsRemoteModify", std::optional<bool>>> {};

static_assert(Data::count == 61);

// Reads one message from the UTF-8 text of a frame.
qmz_common::Result<Data> read_data(std::string_view json);
// Appends the compact JSON of a message.
void write_data(const Data& data, std::string& out);
// "Discriminant(18)": how a message kind appears in log records.
std::string data_kind(const Data& data);

}  // namespace libvantorel::ipc
